#include "update/shortcut_table.h"

#include <climits>

#include "platform/state_root.h"
#include "platform/text.h"
#include "platform/trusted_file.h"

namespace orvex {

namespace {

constexpr char kColumnSeparator = '|';
constexpr size_t kColumns = 3;

[[noreturn]] void Bad(const std::string& source, size_t line, const std::string& reason) {
  std::string where = "Tabla de conversión de accesos directos " + source;
  if (line > 0) where += ", línea " + std::to_string(line);
  throw ConversionTableError(where + ": " + reason);
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '"' || c == '%' || c == ':')
      return false;
  return true;
}

}  // namespace

ShortcutConversionTable ShortcutConversionTable::Parse(std::string_view text,
                                                       const std::string& source) {
  if (text.size() > kMaxFileSize) Bad(source, 0, "el archivo es demasiado grande");
  ShortcutConversionTable table;
  std::vector<std::string> lines = Split(text, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = Trim(lines[n]);
    if (line.size() > kMaxLineLength) Bad(source, n + 1, "línea demasiado larga");
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string> columns = Split(line, kColumnSeparator);
    if (columns.size() != kColumns)
      Bad(source, n + 1, "se esperan tres columnas separadas por \"|\"");
    ShortcutConversion row{Trim(columns[0]), Trim(columns[1]), 0};
    if (!IsPlainFileName(row.old_name) || !IsPlainFileName(row.module_program))
      Bad(source, n + 1, "nombre de archivo no válido");
    long long process = 0;
    if (!ParseInt(columns[2], process) || process <= 0 || process > INT_MAX)
      Bad(source, n + 1, "el número de proceso debe ser un entero positivo");
    row.process = static_cast<int>(process);
    std::string key = ToUpper(row.old_name);
    if (table.by_upper_name_.count(key)) Bad(source, n + 1, "programa repetido: " + row.old_name);
    table.by_upper_name_.emplace(std::move(key), table.rows_.size());
    table.rows_.push_back(std::move(row));
  }
  return table;
}

ShortcutConversionTable ShortcutConversionTable::LoadFromFile(const std::filesystem::path& file) {
  TrustedFileText read = ReadTrustedFile(file, RootOrSelfRule(), kMaxFileSize);
  if (!read.ok()) Bad(file.string(), 0, read.why);
  return Parse(read.text, file.string());
}

std::filesystem::path ShortcutConversionTable::DefaultDataFile() {
  return CommonProgramFilesDir() / "Orvex" / "Compartido" / "shortcut_conversions.txt";
}

const ShortcutConversion* ShortcutConversionTable::Find(std::string_view file_name) const {
  auto it = by_upper_name_.find(ToUpper(file_name));
  return it == by_upper_name_.end() ? nullptr : &rows_[it->second];
}

}  // namespace orvex
