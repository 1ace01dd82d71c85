// The conversion table of shortcuts: which per-process program of earlier
// versions of the management product is now run by which module program,
// and with which process number. Release data, read from a text file of
// three columns per line:
//
//   old file name | module program file name | process number
//
// Blank lines and lines starting with "#" or ";" are comments. File names
// are plain names (no folder, no quote, no "%", no control character);
// process numbers are positive; old names are unique without regard to case.
//
// Parse and LoadFromFile throw ConversionTableError naming the file and the
// line. A loaded table is a value, safe to read from several threads.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class ConversionTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ShortcutConversion {
  std::string old_name;
  std::string module_program;
  int process = 0;
};

class ShortcutConversionTable {
 public:
  static constexpr size_t kMaxFileSize = 1u << 20;
  static constexpr size_t kMaxLineLength = 4096;

  // `source` names the text in errors: "Tabla de conversión de accesos
  // directos <source>, línea <n>: <reason>".
  static ShortcutConversionTable Parse(std::string_view text, const std::string& source);
  // Reads `file`, which must belong to root or this user and be writable by
  // no one else.
  static ShortcutConversionTable LoadFromFile(const std::filesystem::path& file);
  // The release's file: CommonProgramFilesDir()/Orvex/Compartido/shortcut_conversions.txt.
  static std::filesystem::path DefaultDataFile();

  // The row of `file_name` (compared without regard to case), or nullptr.
  const ShortcutConversion* Find(std::string_view file_name) const;
  const std::vector<ShortcutConversion>& Rows() const { return rows_; }

 private:
  std::vector<ShortcutConversion> rows_;
  std::map<std::string, size_t> by_upper_name_;
};

}  // namespace orvex
