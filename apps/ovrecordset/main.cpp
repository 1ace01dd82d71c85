// ovrecordset: looks into persisted recordsets and converts them from and to
// CSV, so that fixtures and installation data can be kept as readable text.
//
//   ovrecordset dump FILE          fields (name, type, size) and rows
//   ovrecordset from-csv CSV OUT   builds a persisted recordset from a CSV
//   ovrecordset to-csv FILE        writes a persisted recordset as CSV
//
// CSV follows RFC 4180 (records end in CRLF; LF alone is accepted). The
// header names each column as "name:type"; a Null is an empty unquoted field
// and an empty text is "". Errors go to standard error in Spanish, exit 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/data/recordset.h"
#include "platform/data/recordset_xml.h"
#include "platform/text.h"

namespace orvex {
namespace {

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- column types

struct ColumnType {
  const char* name;
  DataType type;
  int32_t size;  // 0: taken from the data
};

const ColumnType kColumnTypes[] = {
    {"string", adVarWChar, 0}, {"int", adInteger, 4},      {"smallint", adSmallInt, 2},
    {"tinyint", adUnsignedTinyInt, 1}, {"bigint", adBigInt, 8}, {"bool", adBoolean, 2},
    {"double", adDouble, 8},   {"single", adSingle, 4},    {"currency", adCurrency, 8},
    {"decimal", adDecimal, 19}, {"datetime", adDBTimeStamp, 16}, {"guid", adGUID, 16},
    {"binary", adVarBinary, 0},
};

const ColumnType& ColumnTypeByName(std::string_view name) {
  for (const ColumnType& c : kColumnTypes) {
    if (EqualsNoCase(c.name, name)) return c;
  }
  throw ToolError("Tipo de columna desconocido (" + std::string(name) + ")");
}

// The CSV type that holds the values of a field of `type`.
const char* ColumnTypeName(DataType type) {
  switch (type) {
    case adInteger: case adUnsignedSmallInt: return "int";
    case adSmallInt: case adTinyInt: return "smallint";
    case adUnsignedTinyInt: return "tinyint";
    case adBigInt: case adUnsignedInt: return "bigint";
    case adBoolean: return "bool";
    case adDouble: return "double";
    case adSingle: return "single";
    case adCurrency: return "currency";
    case adDecimal: case adNumeric: case adUnsignedBigInt: return "decimal";
    case adDate: case adDBDate: case adDBTime: case adDBTimeStamp: return "datetime";
    case adGUID: return "guid";
    case adBinary: case adVarBinary: case adLongVarBinary: return "binary";
    default: return "string";
  }
}

// ---------------------------------------------------------------- files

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

// ---------------------------------------------------------------- CSV reading

struct CsvField {
  std::string text;
  bool quoted = false;
};
using CsvRecord = std::vector<CsvField>;

std::vector<CsvRecord> ParseCsv(std::string_view text) {
  std::vector<CsvRecord> records;
  CsvRecord record;
  CsvField field;
  size_t line = 1, i = 0;
  bool field_started = false;
  auto end_field = [&] {
    record.push_back(std::move(field));
    field = CsvField();
    field_started = false;
  };
  auto end_record = [&] {
    end_field();
    records.push_back(std::move(record));
    record.clear();
    ++line;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' && !field_started) {
      field.quoted = field_started = true;
      size_t start_line = line;
      for (++i;; ++i) {
        if (i >= text.size()) throw ToolError("CSV no válido en la línea " + std::to_string(start_line) + ": falta la comilla de cierre");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.text += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field.text += text[i];
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        throw ToolError("CSV no válido en la línea " + std::to_string(line) + ": texto después de la comilla de cierre");
      }
      continue;
    }
    if (c == ',') {
      end_field();
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      end_record();
      i += 2;
      continue;
    }
    if (c == '\n') {
      end_record();
      ++i;
      continue;
    }
    if (c == '"' || field.quoted) {
      throw ToolError("CSV no válido en la línea " + std::to_string(line) + ": comilla inesperada");
    }
    field.text += c;
    field_started = true;
    ++i;
  }
  if (field_started || field.quoted || !record.empty()) end_record();
  return records;
}

// ---------------------------------------------------------------- CSV writing

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw VariantError("hexadecimal no válido");
  };
  if (text.size() % 2 != 0) throw VariantError("hexadecimal no válido");
  for (size_t i = 0; i < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  return bytes;
}

std::string IsoDate(double date) {
  DateParts p = DecodeDate(date);
  char buf[40];
  if (p.millisecond != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
  }
  return buf;
}

// The CSV text of a value; nullopt for Null.
std::optional<std::string> CsvText(const Variant& value) {
  if (value.IsEmptyOrNull()) return std::nullopt;
  if (value.vt() == VT_DATE) return IsoDate(value.ToDate());
  if (value.vt() == (VT_ARRAY | VT_UI1)) return Hex(value.ToBytes());
  return value.ToText();
}

std::string Quote(const std::string& text) {
  bool needs = text.empty() || text.find_first_of(",\"\r\n") != std::string::npos;
  return needs ? "\"" + ReplaceAll(text, "\"", "\"\"") + "\"" : text;
}

// ---------------------------------------------------------------- commands

std::string TypeLabel(const FieldInfo& f) {
  return std::string(ColumnTypeName(f.type)) + " (" + std::to_string(int(f.type)) + ")";
}

int Dump(const std::string& file) {
  Recordset rs = OpenRecordsetXmlFile(file);
  std::cout << "Campos: " << rs.FieldCount() << "\n";
  for (const FieldInfo& f : rs.Fields()) {
    std::cout << "  " << f.name << "\t" << TypeLabel(f) << "\t" << f.defined_size << "\n";
  }
  std::cout << "Filas: " << rs.RecordCount() << "\n";
  for (size_t r = 0; r < rs.RecordCount(); ++r) {
    const std::vector<Variant>& row = rs.VisibleRow(r);
    std::cout << "  " << (r + 1) << ":";
    for (size_t i = 0; i < row.size(); ++i) {
      std::optional<std::string> text = CsvText(row[i]);
      std::cout << (i == 0 ? " " : " | ") << rs.Field(i).name << "=" << (text ? *text : "<Null>");
    }
    std::cout << "\n";
  }
  return 0;
}

int ToCsv(const std::string& file) {
  Recordset rs = OpenRecordsetXmlFile(file);
  std::string out;
  for (size_t i = 0; i < rs.FieldCount(); ++i) {
    out += (i ? "," : "") + Quote(rs.Field(i).name + ":" + ColumnTypeName(rs.Field(i).type));
  }
  out += "\r\n";
  for (size_t r = 0; r < rs.RecordCount(); ++r) {
    const std::vector<Variant>& row = rs.VisibleRow(r);
    for (size_t i = 0; i < row.size(); ++i) {
      std::optional<std::string> text = CsvText(row[i]);
      out += (i ? "," : "") + (text ? Quote(*text) : std::string());
    }
    out += "\r\n";
  }
  std::cout << out;
  std::cout.flush();
  return std::cout ? 0 : 1;
}

Variant ParseCell(const ColumnType& type, const std::string& text) {
  if (type.type == adVarBinary) return Variant::Bytes(FromHex(text));
  if (type.type == adDBTimeStamp) return Variant::Date(Variant(text).ToDate());
  return Variant(text).ConvertTo(FieldVariantType(type.type));
}

int FromCsv(const std::string& csv, const std::string& out) {
  std::vector<CsvRecord> records = ParseCsv(ReadWholeFile(csv));
  if (records.empty()) throw ToolError("El archivo CSV está vacío: " + csv);
  std::vector<FieldInfo> fields;
  std::vector<const ColumnType*> types;
  for (const CsvField& header : records[0]) {
    size_t colon = header.text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      throw ToolError("La columna (" + header.text + ") no indica su tipo (nombre:tipo)");
    }
    const ColumnType& type = ColumnTypeByName(header.text.substr(colon + 1));
    FieldInfo f;
    f.name = header.text.substr(0, colon);
    f.type = type.type;
    f.defined_size = type.size;
    if (type.type == adDecimal) f.precision = 28;
    fields.push_back(f);
    types.push_back(&type);
  }
  std::vector<std::vector<Variant>> rows;
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    if (record.size() == 1 && !record[0].quoted && record[0].text.empty() && r + 1 == records.size()) break;
    if (record.size() != fields.size()) {
      throw ToolError("La fila " + std::to_string(r) + " tiene " + std::to_string(record.size()) +
                      " campos y la cabecera " + std::to_string(fields.size()));
    }
    std::vector<Variant> values;
    for (size_t i = 0; i < record.size(); ++i) {
      if (!record[i].quoted && record[i].text.empty()) {
        values.push_back(Variant::Null());
        continue;
      }
      try {
        values.push_back(ParseCell(*types[i], record[i].text));
      } catch (const std::exception&) {
        throw ToolError("Valor no válido (" + record[i].text + ") de la columna (" + fields[i].name + ") en la fila " +
                        std::to_string(r));
      }
      // Texts and binaries take their defined size from the longest value.
      const Variant& v = values.back();
      int32_t length = 0;
      if (types[i]->type == adVarWChar) length = static_cast<int32_t>(v.ToWideText().size());
      if (types[i]->type == adVarBinary) length = static_cast<int32_t>(v.ToBytes().size());
      if (types[i]->type == adDecimal) fields[i].scale = std::max<uint8_t>(fields[i].scale, v.ToDecimal().scale);
      fields[i].defined_size = std::max(fields[i].defined_size, length);
    }
    rows.push_back(std::move(values));
  }
  Recordset rs;
  for (FieldInfo& f : fields) {
    if ((f.type == adVarWChar || f.type == adVarBinary) && f.defined_size == 0) f.defined_size = 1;
    rs.AppendField(f);
  }
  for (std::vector<Variant>& row : rows) rs.AppendRow(std::move(row));
  SaveRecordsetXmlFile(rs, out);
  return 0;
}

int Usage() {
  std::cerr << "Uso: ovrecordset dump ARCHIVO | from-csv CSV SALIDA | to-csv ARCHIVO\n";
  return 1;
}

int Main(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "dump") return Dump(args[1]);
  if (args.size() == 3 && args[0] == "from-csv") return FromCsv(args[1], args[2]);
  if (args.size() == 2 && args[0] == "to-csv") return ToCsv(args[1]);
  return Usage();
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  try {
    return orvex::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
