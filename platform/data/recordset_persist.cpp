#include "platform/data/recordset_persist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/data/recordset_adtg.h"
#include "platform/data/recordset_xml.h"

namespace orvex {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool LooksLikeXml(std::string_view bytes) {
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  // UTF-16 text, with its byte-order mark: the XML reader decodes it.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  while (!bytes.empty() && IsBlank(bytes.front())) bytes.remove_prefix(1);
  return bytes.starts_with('<');
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RecordsetError("No se pudo abrir el archivo " + file.string());
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw RecordsetError("No se pudo abrir el archivo " + file.string());
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  const std::string temp = file.string() + ".tmp" + std::to_string(getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0) {
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    throw RecordsetError("No se pudo guardar el conjunto de registros en " + file.string());
  }
}

}  // namespace

std::optional<RecordsetFormat> DetectRecordsetFormat(std::string_view bytes) {
  if (LooksLikeAdtg(bytes)) return RecordsetFormat::kAdtg;
  if (LooksLikeXml(bytes)) return RecordsetFormat::kXml;
  return std::nullopt;
}

Recordset OpenRecordset(std::string_view bytes) {
  std::optional<RecordsetFormat> format = DetectRecordsetFormat(bytes);
  if (!format) {
    throw RecordsetError(
        "El conjunto de registros persistido no es válido: no es un tablegrama ADTG ni un "
        "documento XML");
  }
  return *format == RecordsetFormat::kAdtg ? OpenRecordsetAdtg(bytes) : OpenRecordsetXml(bytes);
}

Recordset OpenRecordsetFile(const std::filesystem::path& file) {
  return OpenRecordset(ReadWholeFile(file));
}

std::string SaveRecordset(const Recordset& recordset, RecordsetFormat format) {
  return format == RecordsetFormat::kAdtg ? SaveRecordsetAdtg(recordset)
                                          : SaveRecordsetXml(recordset);
}

void SaveRecordsetFile(const Recordset& recordset, const std::filesystem::path& file,
                       RecordsetFormat format) {
  WriteFileAtomically(file, SaveRecordset(recordset, format));
}

}  // namespace orvex
