// The recordset tool: each command opens or builds one recordset and writes
// it in the form asked.
#include "platform/data/recordset_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <stdexcept>

#include "platform/data/recordset.h"
#include "platform/data/recordset_csv.h"
#include "platform/data/recordset_persist.h"

namespace orvex {
namespace {

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError("No se pudo leer el archivo " + path);
  std::string content;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) throw ToolError("No se pudo leer el archivo " + path);
  return content;
}

std::string TypeLabel(const FieldInfo& f) {
  return std::string(CsvColumnType(f.type)) + " (" + std::to_string(int(f.type)) + ")";
}

const char* FormatName(RecordsetFormat format) {
  return format == RecordsetFormat::kAdtg ? "ADTG" : "XML";
}

std::optional<RecordsetFormat> ParseFormat(const std::string& name) {
  if (name == "adtg") return RecordsetFormat::kAdtg;
  if (name == "xml") return RecordsetFormat::kXml;
  return std::nullopt;
}

const char* StatusMark(RowStatus status) {
  switch (status) {
    case RowStatus::kNew: return " (nueva)";
    case RowStatus::kModified: return " (modificada)";
    case RowStatus::kUnchanged: break;
  }
  return "";
}

void DumpValues(const Recordset& rs, std::span<const Variant> row, std::ostream& out) {
  for (size_t i = 0; i < row.size(); ++i) {
    std::optional<std::string> text = CsvCellText(row[i]);
    out << (i == 0 ? " " : " | ") << rs.Field(i).name << "=" << (text ? *text : "<Null>");
  }
}

int Dump(const std::string& file, std::ostream& out) {
  Recordset rs = OpenRecordsetFile(file);  // its errors name the file as the other readers do
  std::optional<RecordsetFormat> format = DetectRecordsetFormat(ReadWholeFile(file));
  out << "Formato: " << FormatName(format.value_or(RecordsetFormat::kAdtg)) << "\n";
  out << "Campos: " << rs.FieldCount() << "\n";
  for (const FieldInfo& f : rs.Fields()) {
    out << "  " << f.name << "\t" << TypeLabel(f) << "\t" << f.defined_size << "\n";
  }
  out << "Filas: " << rs.RecordCount() << "\n";
  for (size_t r = 0; r < rs.RecordCount(); ++r) {
    std::span<const Variant> row = rs.VisibleRow(r);
    out << "  " << (r + 1) << ":";
    DumpValues(rs, row, out);
    out << StatusMark(rs.VisibleRowStatus(r)) << "\n";
  }
  if (!rs.PendingDeletions().empty()) {
    out << "Filas eliminadas: " << rs.PendingDeletions().size() << "\n";
    for (const std::vector<Variant>& row : rs.PendingDeletions()) {
      out << "  -";
      DumpValues(rs, row, out);
      out << "\n";
    }
  }
  return 0;
}

int ToCsv(const std::string& file, std::ostream& out) {
  out << RecordsetToCsv(OpenRecordsetFile(file));
  out.flush();
  return out ? 0 : 1;
}

int FromCsv(const std::string& csv, const std::string& file, RecordsetFormat format) {
  std::string text = ReadWholeFile(csv);
  if (text.empty()) throw ToolError("El archivo CSV está vacío: " + csv);
  SaveRecordsetFile(RecordsetFromCsv(text), file, format);
  return 0;
}

int Convert(const std::string& in, const std::string& file, RecordsetFormat format) {
  SaveRecordsetFile(OpenRecordsetFile(in), file, format);
  return 0;
}

int Usage(std::ostream& err) {
  err << "Uso: ovrecordset dump ARCHIVO | convert --to adtg|xml ENTRADA SALIDA | "
         "from-csv [--to adtg|xml] CSV SALIDA | to-csv ARCHIVO\n";
  return 1;
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const size_t n = args.size();
  const std::string command = n > 0 ? args[0] : "";
  // "--to FORMAT" right after the command.
  std::optional<RecordsetFormat> to;
  if (n >= 3 && args[1] == "--to") {
    to = ParseFormat(args[2]);
    if (!to) return Usage(err);
  }
  if (n == 2 && command == "dump") return Dump(args[1], out);
  if (n == 2 && command == "to-csv") return ToCsv(args[1], out);
  if (n == 3 && command == "from-csv") return FromCsv(args[1], args[2], RecordsetFormat::kAdtg);
  if (n == 5 && command == "from-csv" && to) return FromCsv(args[3], args[4], *to);
  if (n == 5 && command == "convert" && to) return Convert(args[3], args[4], *to);
  return Usage(err);
}

}  // namespace

int RunRecordsetTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    return RunCommand(args, out, err);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace orvex
