#include "platform/data/recordset_persist.h"

#include "platform/data/recordset_adtg.h"
#include "platform/data/recordset_file.h"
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
  return OpenRecordset(ReadRecordsetFileBytes(file));
}

std::string SaveRecordset(const Recordset& recordset, RecordsetFormat format) {
  return format == RecordsetFormat::kAdtg ? SaveRecordsetAdtg(recordset)
                                          : SaveRecordsetXml(recordset);
}

void SaveRecordsetFile(const Recordset& recordset, const std::filesystem::path& file,
                       RecordsetFormat format) {
  WriteRecordsetFileBytes(file, SaveRecordset(recordset, format));
}

}  // namespace orvex
