// CSV reading keeps, for each field, whether it was quoted: that is what
// tells a Null (empty, unquoted) from an empty text ("").
#include "platform/data/recordset_csv.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace orvex {
namespace {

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
  throw RecordsetCsvError("Tipo de columna desconocido (" + std::string(name) + ")");
}

// ---------------------------------------------------------------- CSV records

struct CsvField {
  std::string text;
  bool quoted = false;
};
using CsvRecord = std::vector<CsvField>;

// Splits CSV text into records of fields, counting lines for the messages.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  std::vector<CsvRecord> Records() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '"' && !field_started_) {
        ReadQuoted();
      } else if (c == ',') {
        EndField();
        ++i_;
      } else if (size_t length = LineEndAt(i_)) {
        EndRecord();
        i_ += length;
      } else if (c == '"' || field_.quoted) {
        throw Error(line_, "comilla inesperada");
      } else {
        field_.text += c;
        field_started_ = true;
        ++i_;
      }
    }
    if (field_started_ || field_.quoted || !record_.empty()) EndRecord();
    return std::move(records_);
  }

 private:
  static RecordsetCsvError Error(size_t line, const std::string& what) {
    return RecordsetCsvError("CSV no válido en la línea " + std::to_string(line) + ": " + what);
  }

  // The length of the record end ("\r\n" or "\n") at `at`; 0 if none.
  size_t LineEndAt(size_t at) const {
    if (text_[at] == '\n') return 1;
    return text_[at] == '\r' && at + 1 < text_.size() && text_[at + 1] == '\n' ? 2 : 0;
  }

  // From the opening quote to just after the closing one.
  void ReadQuoted() {
    field_.quoted = field_started_ = true;
    size_t start_line = line_;
    for (++i_;; ++i_) {
      if (i_ >= text_.size()) throw Error(start_line, "falta la comilla de cierre");
      if (text_[i_] == '"') {
        if (i_ + 1 < text_.size() && text_[i_ + 1] == '"') {
          field_.text += '"';
          ++i_;
          continue;
        }
        ++i_;
        break;
      }
      if (text_[i_] == '\n') ++line_;
      field_.text += text_[i_];
    }
    if (i_ < text_.size() && text_[i_] != ',' && !LineEndAt(i_)) {
      throw Error(line_, "texto después de la comilla de cierre");
    }
  }

  void EndField() {
    record_.push_back(std::move(field_));
    field_ = CsvField();
    field_started_ = false;
  }

  void EndRecord() {
    EndField();
    records_.push_back(std::move(record_));
    record_.clear();
    ++line_;
  }

  std::string_view text_;
  size_t i_ = 0;
  size_t line_ = 1;
  CsvField field_;
  bool field_started_ = false;
  CsvRecord record_;
  std::vector<CsvRecord> records_;
};

// ---------------------------------------------------------------- cell texts

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw VariantError("hexadecimal no válido");
}

std::vector<uint8_t> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw VariantError("hexadecimal no válido");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
  }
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

std::string Quote(const std::string& text) {
  bool needs = text.empty() || text.find_first_of(",\"\r\n") != std::string::npos;
  return needs ? "\"" + ReplaceAll(text, "\"", "\"\"") + "\"" : text;
}

// ---------------------------------------------------------------- building

struct Column {
  FieldInfo field;
  const ColumnType* type;
};

std::vector<Column> HeaderColumns(const CsvRecord& header) {
  std::vector<Column> columns;
  for (const CsvField& cell : header) {
    size_t colon = cell.text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      throw RecordsetCsvError("La columna (" + cell.text + ") no indica su tipo (nombre:tipo)");
    }
    const ColumnType& type = ColumnTypeByName(cell.text.substr(colon + 1));
    FieldInfo f;
    f.name = cell.text.substr(0, colon);
    f.type = type.type;
    f.defined_size = type.size;
    if (type.type == adDecimal) f.precision = 28;
    columns.push_back({f, &type});
  }
  return columns;
}

Variant ParseCell(const ColumnType& type, const std::string& text) {
  if (type.type == adVarBinary) return Variant::Bytes(FromHex(text));
  if (type.type == adDBTimeStamp) return Variant::Date(Variant(text).ToDate());
  return Variant(text).ConvertTo(FieldVariantType(type.type));
}

Variant CellValue(const Column& column, const std::string& text, size_t row) {
  try {
    return ParseCell(*column.type, text);
  } catch (const std::exception&) {
    throw RecordsetCsvError("Valor no válido (" + text + ") de la columna (" + column.field.name + ") en la fila " +
                            std::to_string(row));
  }
}

// Texts and binaries take their defined size from the longest value.
void Widen(Column& column, const Variant& v) {
  FieldInfo& f = column.field;
  int32_t length = 0;
  if (f.type == adVarWChar) length = static_cast<int32_t>(v.ToWideText().size());
  if (f.type == adVarBinary) length = static_cast<int32_t>(v.ToBytes().size());
  if (f.type == adDecimal) f.scale = std::max<uint8_t>(f.scale, v.ToDecimal().scale);
  f.defined_size = std::max(f.defined_size, length);
}

std::vector<Variant> RowValues(const CsvRecord& record, size_t row, std::vector<Column>& columns) {
  if (record.size() != columns.size()) {
    throw RecordsetCsvError("La fila " + std::to_string(row) + " tiene " + std::to_string(record.size()) +
                            " campos y la cabecera " + std::to_string(columns.size()));
  }
  std::vector<Variant> values;
  for (size_t i = 0; i < record.size(); ++i) {
    if (!record[i].quoted && record[i].text.empty()) {
      values.push_back(Variant::Null());
      continue;
    }
    values.push_back(CellValue(columns[i], record[i].text, row));
    Widen(columns[i], values.back());
  }
  return values;
}

bool IsBlankLine(const CsvRecord& record) {
  return record.size() == 1 && !record[0].quoted && record[0].text.empty();
}

}  // namespace

Recordset RecordsetFromCsv(std::string_view csv) {
  std::vector<CsvRecord> records = CsvReader(csv).Records();
  if (records.empty()) throw RecordsetCsvError("El CSV está vacío");
  std::vector<Column> columns = HeaderColumns(records[0]);
  std::vector<std::vector<Variant>> rows;
  for (size_t r = 1; r < records.size(); ++r) {
    if (r + 1 == records.size() && IsBlankLine(records[r])) break;
    rows.push_back(RowValues(records[r], r, columns));
  }
  Recordset rs;
  for (Column& c : columns) {
    if ((c.field.type == adVarWChar || c.field.type == adVarBinary) && c.field.defined_size == 0) {
      c.field.defined_size = 1;
    }
    rs.AppendField(c.field);
  }
  for (std::vector<Variant>& row : rows) rs.AppendRow(std::move(row));
  return rs;
}

std::string RecordsetToCsv(const Recordset& recordset) {
  std::string out;
  for (size_t i = 0; i < recordset.FieldCount(); ++i) {
    const FieldInfo& f = recordset.Field(i);
    out += (i ? "," : "") + Quote(f.name + ":" + CsvColumnType(f.type));
  }
  out += "\r\n";
  for (size_t r = 0; r < recordset.RecordCount(); ++r) {
    std::span<const Variant> row = recordset.VisibleRow(r);
    for (size_t i = 0; i < row.size(); ++i) {
      std::optional<std::string> text = CsvCellText(row[i]);
      out += (i ? "," : "") + (text ? Quote(*text) : std::string());
    }
    out += "\r\n";
  }
  return out;
}

const char* CsvColumnType(DataType type) {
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

std::optional<std::string> CsvCellText(const Variant& value) {
  if (value.IsEmptyOrNull()) return std::nullopt;
  if (value.vt() == VT_DATE) return IsoDate(value.ToDate());
  if (value.vt() == (VT_ARRAY | VT_UI1)) return Hex(value.ToBytes());
  return value.ToText();
}

}  // namespace orvex
