#include "tests/support/appserver/fixture_csv.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace orvex::appserver {

namespace {

struct CsvField {
  std::string text;
  bool quoted = false;
};
using CsvRecord = std::vector<CsvField>;

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  std::vector<CsvRecord> ReadAll() {
    while (pos_ < text_.size()) ReadField();
    if (started_ || !record_.empty()) EndRecord();
    return std::move(records_);
  }

 private:
  void ReadField() {
    char c = text_[pos_];
    if (c == '"' && !started_) return ReadQuoted();
    if (c == ',') {
      EndField();
      ++pos_;
    } else if (c == '\n' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) {
      EndRecord();
      pos_ += c == '\r' ? 2 : 1;
    } else {
      if (c == '"' || field_.quoted) throw FixtureError("comilla inesperada en la línea " + std::to_string(line_));
      field_.text += c;
      started_ = true;
      ++pos_;
    }
  }

  void ReadQuoted() {
    field_.quoted = started_ = true;
    size_t start_line = line_;
    for (++pos_;; ++pos_) {
      if (pos_ >= text_.size()) throw FixtureError("falta la comilla de cierre en la línea " + std::to_string(start_line));
      char c = text_[pos_];
      if (c == '"' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
        field_.text += '"';
        ++pos_;
      } else if (c == '"') {
        ++pos_;
        return;
      } else {
        if (c == '\n') ++line_;
        field_.text += c;
      }
    }
  }

  void EndField() {
    record_.push_back(std::move(field_));
    field_ = CsvField();
    started_ = false;
  }

  void EndRecord() {
    EndField();
    records_.push_back(std::move(record_));
    record_.clear();
    ++line_;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  bool started_ = false;
  CsvField field_;
  CsvRecord record_;
  std::vector<CsvRecord> records_;
};

struct ColumnType {
  const char* name;
  DataType type;
  int32_t size;  // 0: the longest value
};

constexpr ColumnType kColumnTypes[] = {
    {"string", adVarWChar, 0},     {"int", adInteger, 4},        {"smallint", adSmallInt, 2},
    {"tinyint", adUnsignedTinyInt, 1}, {"bigint", adBigInt, 8}, {"bool", adBoolean, 2},
    {"double", adDouble, 8},       {"currency", adCurrency, 8},  {"datetime", adDBTimeStamp, 16},
    {"guid", adGUID, 16},          {"binary", adVarBinary, 0},
};

const ColumnType& TypeByName(std::string_view name) {
  for (const ColumnType& c : kColumnTypes) {
    if (EqualsNoCase(c.name, name)) return c;
  }
  throw FixtureError("tipo de columna desconocido (" + std::string(name) + ")");
}

Variant ParseCell(const ColumnType& type, const std::string& text) {
  switch (type.type) {
    case adVarWChar:
    case adGUID:
      return Variant(text);
    case adVarBinary: {
      std::vector<uint8_t> bytes;
      if (text.size() % 2 != 0) throw VariantError("hexadecimal no válido");
      for (size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      }
      return Variant::Bytes(bytes);
    }
    case adBoolean:
      return Variant(text).ConvertTo(VT_BOOL);
    case adDouble:
      return Variant(text).ConvertTo(VT_R8);
    case adCurrency:
      return Variant(text).ConvertTo(VT_CY);
    case adDBTimeStamp:
      return Variant(text).ConvertTo(VT_DATE);
    case adBigInt:
      return Variant(text).ConvertTo(VT_I8);
    default:
      return Variant(text).ConvertTo(VT_I4);
  }
}

std::vector<FieldInfo> ReadHeader(const CsvRecord& header, std::vector<const ColumnType*>& types) {
  std::vector<FieldInfo> fields;
  for (const CsvField& column : header) {
    size_t colon = column.text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      throw FixtureError("la columna (" + column.text + ") no indica su tipo (nombre:tipo)");
    }
    const ColumnType& type = TypeByName(column.text.substr(colon + 1));
    FieldInfo field;
    field.name = column.text.substr(0, colon);
    field.type = type.type;
    field.defined_size = type.size;
    fields.push_back(field);
    types.push_back(&type);
  }
  return fields;
}

Recordset Build(const std::vector<CsvRecord>& records) {
  if (records.empty()) throw FixtureError("el archivo está vacío");
  std::vector<const ColumnType*> types;
  std::vector<FieldInfo> fields = ReadHeader(records[0], types);
  std::vector<std::vector<Variant>> rows;
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    if (record.size() == 1 && !record[0].quoted && record[0].text.empty()) continue;
    if (record.size() != fields.size()) {
      throw FixtureError("la fila " + std::to_string(r) + " tiene " + std::to_string(record.size()) +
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
        throw FixtureError("valor no válido (" + record[i].text + ") de la columna (" + fields[i].name +
                           ") en la fila " + std::to_string(r));
      }
      int32_t length = 0;
      if (types[i]->type == adVarWChar) length = static_cast<int32_t>(values.back().ToWideText().size());
      if (types[i]->type == adVarBinary) length = static_cast<int32_t>(values.back().ToBytes().size());
      fields[i].defined_size = std::max(fields[i].defined_size, length);
    }
    rows.push_back(std::move(values));
  }
  Recordset rs;
  for (FieldInfo& f : fields) {
    if (f.defined_size == 0) f.defined_size = 1;
    rs.AppendField(f);
  }
  for (std::vector<Variant>& row : rows) rs.AppendRow(std::move(row));
  rs.MoveFirst();
  return rs;
}

}  // namespace

Recordset RecordsetFromCsv(std::string_view text, const std::string& name) {
  try {
    return Build(CsvReader(text).ReadAll());
  } catch (const std::exception& e) {
    throw FixtureError("Tabla " + name + " no válida: " + e.what());
  }
}

}  // namespace orvex::appserver
