// Version comparison and the registrations by version.
//
// Versions are dotted texts ("8.91.000"). NormalizarVersion pads each field
// to three characters so that versions compare as texts; EsVersionMayor
// compares them field by field, by number where both fields are numbers.
//
// A registration by version says, for one platform version, which components
// belong to it, where they live and which of the product's services must be
// stopped while files are replaced. The registrations are release data, read
// from a file an administrator can read ("registrations.ini"):
//
//   # comment                      (";" starts a comment too)
//   [8.90.000 Lista 4]             one section per version and list (1 to 9)
//   VelmoSocketServer | | OVSERVERAPPLICATION
//
// Each entry line is "name | kind | folder code": the file or service name
// without extension; the extension ("Dll", "Exe", "ocx", "tlb"), empty in
// list 4 (services) and a number in list 9; and a folder code of
// GETPATHFROMSTRINGCODE, or empty. The reader is strict: any other line is an
// error naming the file and the line.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class TOvVersionUtils {
 public:
  // `fields` fields of three characters joined by ".": each field is the
  // text up to the next "." with "000" before it, cut to its last three
  // characters; once no "." is left, the rest of the text serves for every
  // further field. "8.91.000" gives 008.091.000.000, "8" 008.008.008.008,
  // "1234" 234. Fewer than one field gives empty text.
  static std::string NormalizarVersion(std::string_view version, int fields);

  // Whether `a` is newer than `b`, both read as four fields as above. Fields
  // of digits compare as numbers, so 8.1000 is newer than 8.999 even though
  // both normalise to a field of three characters; other fields compare as
  // their normalised texts.
  static bool EsVersionMayor(std::string_view a, std::string_view b);
};

// An error of the registrations file: missing, untrusted or malformed.
class RegistrationsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element of a registration list.
struct RegistrationEntry {
  std::string name;         // file or service name without extension
  std::string kind;         // extension; empty for a service; a number in list 9
  std::string folder_code;  // GETPATHFROMSTRINGCODE code, as written; may be empty
  bool operator==(const RegistrationEntry&) const = default;
};

// The registration of one platform version: its nine lists.
class TAncestroRegistracionPorVersion {
 public:
  static constexpr int kListas = 9;
  using Listas = std::array<std::vector<RegistrationEntry>, kListas>;

  // `version` as written in the data; `listas[0]` is list 1.
  TAncestroRegistracionPorVersion(std::string version, Listas listas);

  // The version normalised to four fields ("008.090.000.000").
  const std::string& Version() const { return version_; }
  // The version as the data writes it ("8.90.000").
  const std::string& VersionText() const { return version_text_; }
  // List `n`, 1 to 9, in the data's order. Throws std::out_of_range otherwise.
  const std::vector<RegistrationEntry>& Lista(int n) const;
  // The names of list 4: the product's services, in order.
  std::vector<std::string> ServiceNames() const;

 private:
  std::string version_text_;
  std::string version_;
  Listas listas_;
};

// The registrations of every version, in ascending version order.
class TListaDeRegistraciones {
 public:
  // Size bounds of a registrations file.
  static constexpr size_t kMaxFileSize = 1u << 20;
  static constexpr size_t kMaxLineLength = 4096;

  // Reads the text of a registrations file; `source` names it in errors.
  // Throws RegistrationsError ("Archivo de registraciones por versión <source>,
  // línea <n>: <reason>") at the first line it does not accept.
  static TListaDeRegistraciones Parse(std::string_view text, const std::string& source);
  // Reads `file`. With `require_trusted` a file that is not owned by root or
  // this process's user, or that others may write, is refused: its service
  // names decide which services are stopped and killed.
  static TListaDeRegistraciones LoadFromFile(const std::filesystem::path& file, bool require_trusted);

  int Count() const { return static_cast<int>(registraciones_.size()); }
  // The registration at `index` (0-based); nullptr out of range.
  const TAncestroRegistracionPorVersion* Registracion(int index) const;

  // The process-wide list, read from DataFile() (trusted files only) on the
  // first request after start or after SetDataFile. Throws RegistrationsError
  // while the file cannot be read; a later request tries again.
  static std::shared_ptr<const TListaDeRegistraciones> Instance();
  // The release's file: CommonProgramFilesDir()/Orvex/Compartido/registrations.ini.
  static std::filesystem::path DefaultDataFile();
  // The file Instance reads: the one set, else the default.
  static std::filesystem::path DataFile();
  // Sets the file Instance reads (empty: back to the default) and drops the
  // list read so far.
  static void SetDataFile(const std::filesystem::path& file);

 private:
  std::vector<std::unique_ptr<TAncestroRegistracionPorVersion>> registraciones_;
};

}  // namespace orvex
