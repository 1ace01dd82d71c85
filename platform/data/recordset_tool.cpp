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
#include "platform/data/recordset_xml.h"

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

int Dump(const std::string& file, std::ostream& out) {
  Recordset rs = OpenRecordsetXmlFile(file);
  out << "Campos: " << rs.FieldCount() << "\n";
  for (const FieldInfo& f : rs.Fields()) {
    out << "  " << f.name << "\t" << TypeLabel(f) << "\t" << f.defined_size << "\n";
  }
  out << "Filas: " << rs.RecordCount() << "\n";
  for (size_t r = 0; r < rs.RecordCount(); ++r) {
    const std::vector<Variant>& row = rs.VisibleRow(r);
    out << "  " << (r + 1) << ":";
    for (size_t i = 0; i < row.size(); ++i) {
      std::optional<std::string> text = CsvCellText(row[i]);
      out << (i == 0 ? " " : " | ") << rs.Field(i).name << "=" << (text ? *text : "<Null>");
    }
    out << "\n";
  }
  return 0;
}

int ToCsv(const std::string& file, std::ostream& out) {
  out << RecordsetToCsv(OpenRecordsetXmlFile(file));
  out.flush();
  return out ? 0 : 1;
}

int FromCsv(const std::string& csv, const std::string& file) {
  std::string text = ReadWholeFile(csv);
  if (text.empty()) throw ToolError("El archivo CSV está vacío: " + csv);
  SaveRecordsetXmlFile(RecordsetFromCsv(text), file);
  return 0;
}

int Usage(std::ostream& err) {
  err << "Uso: ovrecordset dump ARCHIVO | from-csv CSV SALIDA | to-csv ARCHIVO\n";
  return 1;
}

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 2 && args[0] == "dump") return Dump(args[1], out);
  if (args.size() == 3 && args[0] == "from-csv") return FromCsv(args[1], args[2]);
  if (args.size() == 2 && args[0] == "to-csv") return ToCsv(args[1], out);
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
