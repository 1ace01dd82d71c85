/*
 * Parses, orders and loads the per-version registrations file, and compares version strings field
 * by field. TOvVersionUtils splits a version into four fields, repeating the last one given, and
 * compares numeric fields by value and other fields as zero-padded text. RegistrationsReader takes
 * the file one line at a time, gathers "[version Lista n]" sections and their "name | kind |
 * folder" entries, and Finish turns them into TAncestroRegistracionPorVersion objects sorted
 * oldest first. TListaDeRegistraciones::Instance loads the file once, under instance_mutex, from
 * the path SetDataFile gives or from DefaultDataFile, and SetDataFile drops the loaded list so the
 * next Instance reads it again.
 */
#include "sysinfo/protocol/uOvVersionMatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/state_root.h"
#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

constexpr int kVersionFields = 4;

// The raw fields that NormalizarVersion pads: the text up to each "."; once
// no "." is left, the rest stands for every further field.
std::vector<std::string_view> VersionFields(std::string_view version, int count) {
  std::vector<std::string_view> fields;
  std::string_view rest = version;
  // "1.2" with count 4 gives "1", "2", "2", "2", because the last piece is pushed again once no
  // dot is left.
  for (int i = 0; i < count; ++i) {
    size_t dot = rest.find('.');
    fields.push_back(rest.substr(0, dot));
    if (dot != std::string_view::npos) rest = rest.substr(dot + 1);
  }
  return fields;
}

std::string PadField(std::string_view field) {
  std::string padded = "000" + std::string(field);
  // The result is always three characters: "5" becomes "005", "" becomes "000", and "1234" keeps
  // its last three, "234".
  return padded.substr(padded.size() - 3);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// <0, 0, >0 as field a sorts before, with or after field b.
int CompareField(std::string_view a, std::string_view b) {
  if (AllDigits(a) && AllDigits(b)) {
    // Leading zeros are stripped, and an all-zero field becomes empty, since min caps npos at the
    // size. After that a longer number is larger, so "010" is greater than "9".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  // If either field is not all digits, both are compared as padded text; "a" against "b" compares
  // "00a" with "00b".
  return PadField(a).compare(PadField(b));
}

bool SameVersion(std::string_view a, std::string_view b) {
  return !TOvVersionUtils::EsVersionMayor(a, b) && !TOvVersionUtils::EsVersionMayor(b, a);
}

// The folder codes a registration may name (those GETPATHFROMSTRINGCODE knows).
constexpr std::string_view kFolderCodes[] = {
    "OVAPLICATIONCLIENTFOLDER", "WORKINGDIR",           "OVCLIENTMEDIAFOLDER",
    "OVCLIENTMOVILFOLDERPALM",  "OVREPORTFOLDERCLIENT", "WINSYSDIR",
    "WINDIR",                   "OVCOMMONFILESCLIENTE", "OVCOMMONFILESCOMPARTIDO",
    "FOLDER_FONTS",             "OVSERVERAPPLICATION",  "OVCOMMONFILESSERVIDOR",
};

constexpr int kServiceList = 4;
constexpr int kNumberedList = 9;

// A version of a section header: numbers joined by single dots.
bool IsVersionText(std::string_view v) {
  for (const std::string& field : Split(v, '.')) {
    if (!AllDigits(field)) return false;
  }
  return true;
}

// Reads a registrations file line by line; every error names the line.
class RegistrationsReader {
 public:
  explicit RegistrationsReader(const std::string& source) : source_(source) {}

  void Line(std::string_view raw) {
    ++line_number_;
    // The line is counted before any check, so each Fail names the right line. The length is
    // checked on the raw line, before trimming.
    if (raw.size() > TListaDeRegistraciones::kMaxLineLength) Fail("línea demasiado larga");
    if (!IsValidUtf8(raw)) Fail("el texto no es UTF-8");
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    // Every line after a section header belongs to that section until the next header.
    if (line[0] == '[') return Section(line);
    if (!list_) Fail("texto fuera de una sección");
    Entry(line);
  }

  std::vector<std::unique_ptr<TAncestroRegistracionPorVersion>> Finish() {
    // The comparator puts a before b when b is greater, which sorts versions in ascending order.
    // Each version's lists are moved out, so Finish is meant to be called once.
    std::sort(versions_.begin(), versions_.end(), [](const Version& a, const Version& b) {
      return TOvVersionUtils::EsVersionMayor(b.text, a.text);
    });
    std::vector<std::unique_ptr<TAncestroRegistracionPorVersion>> result;
    for (Version& v : versions_) {
      result.push_back(std::make_unique<TAncestroRegistracionPorVersion>(v.text, std::move(v.listas)));
    }
    return result;
  }

 private:
  struct Version {
    std::string text;
    TAncestroRegistracionPorVersion::Listas listas;
    // One flag per list of a version, used to refuse a second section with the same number.
    std::array<bool, TAncestroRegistracionPorVersion::kListas> seen{};
  };

  [[noreturn]] void Fail(const std::string& reason) const {
    throw RegistrationsError("Archivo de registraciones por versión " + source_ + ", línea " +
                             std::to_string(line_number_) + ": " + reason);
  }

  // "[<version> Lista <n>]"
  void Section(const std::string& line) {
    const std::string bad = "sección no válida (se espera [versión Lista n], con n de 1 a 9)";
    if (line.back() != ']') Fail(bad);
    std::vector<std::string> words;
    // Words are split on spaces with empty ones dropped, so "[ 1.2   Lista 4 ]" is accepted.
    for (const std::string& w : Split(line.substr(1, line.size() - 2), ' ')) {
      if (!Trim(w).empty()) words.push_back(Trim(w));
    }
    long long n = 0;
    if (words.size() != 3 || !IsVersionText(words[0]) || !EqualsNoCase(words[1], "Lista") ||
        !ParseInt(words[2], n) || n < 1 || n > TAncestroRegistracionPorVersion::kListas) {
      Fail(bad);
    }
    // list_ is set again after VersionOf, whose push_back can reallocate versions_ and move the
    // lists that an earlier list_ pointed into.
    Version& version = VersionOf(words[0]);
    if (version.seen[n - 1]) Fail("sección repetida");
    version.seen[n - 1] = true;
    list_ = &version.listas[n - 1];
    list_number_ = static_cast<int>(n);
  }

  Version& VersionOf(const std::string& text) {
    for (Version& v : versions_) {
      if (v.text == text) return v;
      // A different spelling of an equal version is refused, such as "1.2" after "1.02"; the exact
      // same text reuses the earlier version.
      if (SameVersion(v.text, text)) Fail("la versión " + text + " es la misma que " + v.text);
    }
    versions_.push_back(Version{text, {}, {}});
    return versions_.back();
  }

  // "name | kind | folder code"
  void Entry(const std::string& line) {
    std::vector<std::string> fields = Split(line, '|');
    if (fields.size() != 3) Fail("se esperan tres campos separados por \"|\": nombre | tipo | carpeta");
    RegistrationEntry entry{Trim(fields[0]), Trim(fields[1]), Trim(fields[2])};
    if (entry.name.empty()) Fail("nombre vacío");
    long long number = 0;
    // List 4 requires an empty kind, list 9 a number (an empty kind fails ParseInt) and every
    // other list a non-empty kind.
    if (list_number_ == kServiceList && !entry.kind.empty()) {
      Fail("la lista 4 lleva servicios: el tipo va vacío");
    }
    if (list_number_ == kNumberedList && !ParseInt(entry.kind, number)) {
      Fail("la lista 9 lleva un número como tipo");
    }
    if (list_number_ != kServiceList && entry.kind.empty()) Fail("tipo vacío");
    // An empty folder code is allowed; otherwise it must match one of kFolderCodes under
    // EqualsNoCase.
    bool known = entry.folder_code.empty() ||
                 std::any_of(std::begin(kFolderCodes), std::end(kFolderCodes),
                             [&](std::string_view code) { return EqualsNoCase(code, entry.folder_code); });
    if (!known) Fail("código de carpeta no reconocido (" + entry.folder_code + ")");
    list_->push_back(std::move(entry));
  }

  std::string source_;
  int line_number_ = 0;
  std::vector<Version> versions_;
  std::vector<RegistrationEntry>* list_ = nullptr;
  int list_number_ = 0;
};

// The whole file, refused when it is too large or, with `require_trusted`,
// owned by someone else or writable by others.
std::string ReadRegistrationsFile(const fs::path& file, bool require_trusted) {
  const std::string name = "el archivo de registraciones por versión " + file.string();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw RegistrationsError("No existe " + name);
    throw RegistrationsError("No fue posible leer " + name + " (" + std::strerror(errno) + ")");
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat is done on the descriptor that was opened, so the type and owner checks apply to the
  // same file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw RegistrationsError("No fue posible leer " + name + " (no es un archivo)");
  }
  // A file counts as trusted when it is owned by root or by the effective user and has no group or
  // other write bit.
  bool trusted = (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (require_trusted && !trusted) {
    throw RegistrationsError("Se ignora " + name + ": pertenece a otro usuario u otros pueden modificarlo");
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw RegistrationsError("No fue posible leer " + name + " (" + std::strerror(errno) + ")");
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // The size is checked after each block, so reading stops at most one buffer past kMaxFileSize.
    if (text.size() > TListaDeRegistraciones::kMaxFileSize) {
      throw RegistrationsError("Es demasiado grande " + name);
    }
  }
  return text;
}

// instance_mutex guards both instance and data_file_setting.
std::mutex instance_mutex;
std::shared_ptr<const TListaDeRegistraciones> instance;
fs::path data_file_setting;

}  // namespace

std::string TOvVersionUtils::NormalizarVersion(std::string_view version, int fields) {
  std::string result;
  for (std::string_view field : VersionFields(version, std::max(fields, 0))) {
    if (!result.empty()) result += '.';
    result += PadField(field);
  }
  return result;
}

bool TOvVersionUtils::EsVersionMayor(std::string_view a, std::string_view b) {
  std::vector<std::string_view> fa = VersionFields(a, kVersionFields);
  std::vector<std::string_view> fb = VersionFields(b, kVersionFields);
  for (int i = 0; i < kVersionFields; ++i) {
    int c = CompareField(fa[i], fb[i]);
    // The first field that differs decides; equal versions give false, so the result means
    // strictly greater.
    if (c != 0) return c > 0;
  }
  return false;
}

TAncestroRegistracionPorVersion::TAncestroRegistracionPorVersion(std::string version, Listas listas)
    : version_text_(std::move(version)),
      version_(TOvVersionUtils::NormalizarVersion(version_text_, kVersionFields)),
      listas_(std::move(listas)) {}

const std::vector<RegistrationEntry>& TAncestroRegistracionPorVersion::Lista(int n) const {
  // Lists are numbered from 1; any other number throws out_of_range.
  if (n < 1 || n > kListas) throw std::out_of_range("lista " + std::to_string(n));
  return listas_[n - 1];
}

std::vector<std::string> TAncestroRegistracionPorVersion::ServiceNames() const {
  std::vector<std::string> names;
  for (const RegistrationEntry& e : Lista(4)) names.push_back(e.name);
  return names;
}

const TAncestroRegistracionPorVersion* TListaDeRegistraciones::Registracion(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return registraciones_[index].get();
}

TListaDeRegistraciones TListaDeRegistraciones::Parse(std::string_view text, const std::string& source) {
  RegistrationsReader reader(source);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A trailing "\r" is removed so CRLF files parse the same as LF files. A last line without a
    // newline is still read, and a final newline adds no empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reader.Line(line);
    start = end + 1;
  }
  TListaDeRegistraciones list;
  list.registraciones_ = reader.Finish();
  return list;
}

TListaDeRegistraciones TListaDeRegistraciones::LoadFromFile(const fs::path& file, bool require_trusted) {
  return Parse(ReadRegistrationsFile(file, require_trusted), file.string());
}

std::shared_ptr<const TListaDeRegistraciones> TListaDeRegistraciones::Instance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!instance) {
    fs::path file = data_file_setting.empty() ? DefaultDataFile() : data_file_setting;
    // When LoadFromFile throws, instance stays empty and the next call tries again. Readers that
    // already hold the shared_ptr keep their list even after SetDataFile resets it.
    instance = std::make_shared<const TListaDeRegistraciones>(LoadFromFile(file, true));
  }
  return instance;
}

fs::path TListaDeRegistraciones::DefaultDataFile() {
  return CommonProgramFilesDir() / "Orvex" / "Compartido" / "registrations.ini";
}

fs::path TListaDeRegistraciones::DataFile() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return data_file_setting.empty() ? DefaultDataFile() : data_file_setting;
}

void TListaDeRegistraciones::SetDataFile(const fs::path& file) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  data_file_setting = file;
  // Resetting the instance makes the next Instance call load from the new path.
  instance.reset();
}

}  // namespace orvex
