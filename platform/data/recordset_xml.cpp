#include "platform/data/recordset_xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <unordered_map>

#include "platform/data/recordset_file.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr const char* kSchemaNs = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr const char* kTypesNs = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr const char* kRowsetNs = "urn:schemas-microsoft-com:rowset";
constexpr const char* kRowNs = "#RowsetSchema";

[[noreturn]] void Fail(const std::string& detail) {
  throw RecordsetError("El conjunto de registros persistido no es válido: " + detail);
}

// How each data type is written: dt:type and rs:dbtype.
struct TypeForm {
  DataType type;
  const char* dt_type;
  const char* dbtype;  // empty: none
};

const TypeForm kTypeForms[] = {
    {adSmallInt, "i2", ""},           {adInteger, "int", ""},
    {adSingle, "r4", ""},             {adDouble, "float", ""},
    {adCurrency, "i8", "currency"},   {adDate, "dateTime", "variantdate"},
    {adDBDate, "date", ""},           {adDBTime, "time", ""},
    {adDBTimeStamp, "dateTime", "timestamp"},
    {adBSTR, "string", "bstr"},       {adBoolean, "boolean", ""},
    {adVariant, "string", "variant"}, {adDecimal, "number", "decimal"},
    {adNumeric, "number", "numeric"}, {adTinyInt, "i1", ""},
    {adUnsignedTinyInt, "ui1", ""},   {adUnsignedSmallInt, "ui2", ""},
    {adUnsignedInt, "ui4", ""},       {adBigInt, "i8", ""},
    {adUnsignedBigInt, "ui8", ""},    {adGUID, "uuid", ""},
    {adBinary, "bin.hex", ""},        {adVarBinary, "bin.hex", ""},
    {adLongVarBinary, "bin.hex", ""}, {adChar, "string", "str"},
    {adVarChar, "string", "str"},     {adLongVarChar, "string", "str"},
    {adWChar, "string", ""},          {adVarWChar, "string", ""},
    {adLongVarWChar, "string", ""},
};

// Types whose form is told apart by rs:fixedlength / rs:long, which they
// therefore always carry.
int32_t ImpliedAttributes(DataType type) {
  switch (type) {
    case adChar: case adWChar: case adBinary: return adFldFixed;
    case adLongVarChar: case adLongVarWChar: case adLongVarBinary: return adFldLong;
    default: return 0;
  }
}

const TypeForm& FormOf(DataType type) {
  for (const TypeForm& form : kTypeForms) {
    if (form.type == type) return form;
  }
  throw RecordsetError("Tipo de dato de campo desconocido (" + std::to_string(int(type)) + ")");
}

// Flags written on s:AttributeType (true when the attribute bit is set).
struct FlagForm {
  int32_t bit;
  const char* name;
};
const FlagForm kFieldFlags[] = {
    {adFldIsNullable, "rs:nullable"},     {adFldUpdatable, "rs:write"},
    {adFldUnknownUpdatable, "rs:writeunknown"}, {adFldMayDefer, "rs:maydefer"},
    {adFldKeyColumn, "rs:keycolumn"},     {adFldRowID, "rs:rowid"},
    {adFldRowVersion, "rs:rowver"},       {adFldCacheDeferred, "rs:cachedeferred"},
};

bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  auto start_ok = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
  auto next_ok = [&](unsigned char c) { return start_ok(c) || std::isdigit(c) || c == '.' || c == '-'; };
  if (!start_ok(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!next_ok(static_cast<unsigned char>(c))) return false;
  }
  return IsValidUtf8(name);
}

// The attribute name of each field in the rows.
std::vector<std::string> XmlNames(const std::vector<FieldInfo>& fields) {
  std::vector<std::string> names(fields.size());
  auto taken = [&](const std::string& candidate) {
    return std::any_of(fields.begin(), fields.end(), [&](const FieldInfo& f) { return f.name == candidate; }) ||
           std::find(names.begin(), names.end(), candidate) != names.end();
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    if (IsXmlName(fields[i].name)) names[i] = fields[i].name;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!names[i].empty()) continue;
    std::string candidate = "c" + std::to_string(i);
    while (taken(candidate)) candidate += "_";
    names[i] = candidate;
  }
  return names;
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\0':
        // XML has no way to write it; refusing beats cutting the text short.
        throw VariantError("el texto contiene un carácter nulo");
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
}

void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "='";
  AppendEscaped(out, value);
  out += '\'';
}

std::string FormatDateValue(DataType type, double date) {
  DateParts p = DecodeDate(date);
  char buf[48];
  if (type == adDBDate) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  } else if (type == adDBTime) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  } else if (p.millisecond != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour,
                  p.minute, p.second, p.millisecond);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                  p.minute, p.second);
  }
  return buf;
}

std::string FormatHex(const Variant& value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : value.ToBytes()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string FormatValue(const FieldInfo& field, const Variant& value) {
  switch (value.vt()) {
    case VT_R8: {
      char buf[40];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.ToDouble());
      return std::string(buf, end);
    }
    case VT_DATE: return FormatDateValue(field.type, value.ToDate());
    case VT_ARRAY | VT_UI1: return FormatHex(value);
    default: return value.ToText();  // integers, single, currency, Boolean, decimal, texts
  }
}

void WriteField(std::string& out, const FieldInfo& field, const std::string& xml_name, size_t number) {
  out += "\t\t<s:AttributeType";
  AppendAttribute(out, "name", xml_name);
  if (xml_name != field.name) AppendAttribute(out, "rs:name", field.name);
  AppendAttribute(out, "rs:number", std::to_string(number));
  for (const FlagForm& flag : kFieldFlags) {
    if (field.attributes & flag.bit) AppendAttribute(out, flag.name, "true");
  }
  if (!(field.attributes & adFldMayBeNull)) AppendAttribute(out, "rs:maybenull", "false");
  out += ">\n\t\t\t<s:datatype";
  const TypeForm& form = FormOf(field.type);
  AppendAttribute(out, "dt:type", form.dt_type);
  if (*form.dbtype) AppendAttribute(out, "rs:dbtype", form.dbtype);
  if (field.defined_size != 0) AppendAttribute(out, "dt:maxLength", std::to_string(field.defined_size));
  if (field.precision != 0) AppendAttribute(out, "rs:precision", std::to_string(field.precision));
  if (field.scale != 0) AppendAttribute(out, "rs:scale", std::to_string(field.scale));
  int32_t attributes = field.attributes | ImpliedAttributes(field.type);
  if (attributes & adFldFixed) AppendAttribute(out, "rs:fixedlength", "true");
  if (attributes & adFldLong) AppendAttribute(out, "rs:long", "true");
  out += "/>\n\t\t</s:AttributeType>\n";
}

}  // namespace

std::string SaveRecordsetXml(const Recordset& recordset) {
  const std::vector<FieldInfo>& fields = recordset.Fields();
  const std::vector<std::string> names = XmlNames(fields);
  std::string out;
  out.reserve(1024 + recordset.RecordCount() * (16 + fields.size() * 24));
  out += "<xml xmlns:s='";
  out += kSchemaNs;
  out += "'\n\txmlns:dt='";
  out += kTypesNs;
  out += "'\n\txmlns:rs='";
  out += kRowsetNs;
  out += "'\n\txmlns:z='";
  out += kRowNs;
  out += "'>\n<s:Schema id='RowsetSchema'>\n\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\n";
  for (size_t i = 0; i < fields.size(); ++i) {
    try {
      WriteField(out, fields[i], names[i], i + 1);
    } catch (const VariantError& e) {
      throw RecordsetError("No se puede guardar el campo (" + fields[i].name + "): " + e.what());
    }
  }
  out += "\t\t<s:extends type='rs:rowbase'/>\n\t</s:ElementType>\n</s:Schema>\n<rs:data>\n";
  for (size_t r = 0; r < recordset.RecordCount(); ++r) {
    std::span<const Variant> row = recordset.VisibleRow(r);
    out += "\t<z:row";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (row[i].IsEmptyOrNull()) continue;  // a Null is an absent attribute
      try {
        AppendAttribute(out, names[i], FormatValue(fields[i], row[i]));
      } catch (const VariantError& e) {
        throw RecordsetError("No se puede guardar el valor del campo (" + fields[i].name + "): " + e.what());
      }
    }
    out += "/>\n";
  }
  out += "</rs:data>\n</xml>\n";
  return out;
}

std::vector<uint8_t> SaveRecordsetXmlBytes(const Recordset& recordset) {
  std::string text = SaveRecordsetXml(recordset);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void SaveRecordsetXmlFile(const Recordset& recordset, const std::filesystem::path& file) {
  WriteRecordsetFileBytes(file, SaveRecordsetXml(recordset));
}

// ---------------------------------------------------------------- reading

namespace {

// The prefixes the document binds to the four namespaces.
struct Prefixes {
  std::string s, dt, rs, z;
};

Prefixes ReadPrefixes(const pugi::xml_node& root) {
  Prefixes p;
  for (const pugi::xml_attribute& a : root.attributes()) {
    std::string_view name = a.name();
    if (name.substr(0, 6) != "xmlns:") continue;
    std::string prefix(name.substr(6));
    std::string_view uri = a.value();
    if (EqualsNoCase(uri, kSchemaNs)) p.s = prefix;
    else if (EqualsNoCase(uri, kTypesNs)) p.dt = prefix;
    else if (uri == kRowsetNs) p.rs = prefix;
    else if (uri == kRowNs) p.z = prefix;
  }
  if (p.s.empty() || p.dt.empty() || p.rs.empty() || p.z.empty()) {
    Fail("faltan las declaraciones de los espacios de nombres del esquema");
  }
  return p;
}

std::string Qualified(const std::string& prefix, const char* local) { return prefix + ":" + local; }

// An attribute of the AttributeType element or of its datatype element.
const char* FieldAttribute(const pugi::xml_node& type, const pugi::xml_node& datatype, const std::string& name) {
  pugi::xml_attribute a = type.attribute(name.c_str());
  if (!a) a = datatype.attribute(name.c_str());
  return a ? a.value() : nullptr;
}

bool IsTrue(const char* value) { return value != nullptr && (EqualsNoCase(value, "true") || std::strcmp(value, "1") == 0); }

int32_t ReadNumberAttribute(const char* value, const std::string& what, int64_t max) {
  if (value == nullptr) return 0;
  long long n = 0;
  if (!ParseInt(value, n) || n < 0 || n > max) {
    Fail("valor no válido (" + std::string(value) + ") en la definición del campo (" + what + ")");
  }
  return static_cast<int32_t>(n);
}

DataType TypeFromForm(std::string_view dt_type, std::string_view dbtype, bool fixed, bool is_long,
                      const std::string& field) {
  auto is = [](std::string_view a, const char* b) { return EqualsNoCase(a, b); };
  if (is(dt_type, "string")) {
    if (is(dbtype, "bstr")) return adBSTR;
    if (is(dbtype, "variant")) return adVariant;
    if (is(dbtype, "str")) return is_long ? adLongVarChar : (fixed ? adChar : adVarChar);
    return is_long ? adLongVarWChar : (fixed ? adWChar : adVarWChar);
  }
  if (is(dt_type, "bin.hex")) return is_long ? adLongVarBinary : (fixed ? adBinary : adVarBinary);
  if (is(dt_type, "i8")) return is(dbtype, "currency") ? adCurrency : adBigInt;
  if (is(dt_type, "number")) {
    if (is(dbtype, "currency")) return adCurrency;
    return is(dbtype, "numeric") ? adNumeric : adDecimal;
  }
  if (is(dt_type, "dateTime")) return is(dbtype, "timestamp") ? adDBTimeStamp : adDate;
  static const std::pair<const char*, DataType> kPlain[] = {
      {"i2", adSmallInt}, {"int", adInteger}, {"i4", adInteger}, {"r4", adSingle},
      {"float", adDouble}, {"r8", adDouble}, {"date", adDBDate}, {"time", adDBTime},
      {"boolean", adBoolean}, {"i1", adTinyInt}, {"ui1", adUnsignedTinyInt},
      {"ui2", adUnsignedSmallInt}, {"ui4", adUnsignedInt}, {"ui8", adUnsignedBigInt},
      {"uuid", adGUID},
  };
  for (const auto& [name, type] : kPlain) {
    if (is(dt_type, name)) return type;
  }
  Fail("tipo de dato desconocido (" + std::string(dt_type) + ") del campo (" + field + ")");
}

struct SchemaField {
  FieldInfo info;
  std::string xml_name;
  int32_t number = 0;
};

SchemaField ReadField(const pugi::xml_node& node, const Prefixes& p) {
  SchemaField f;
  f.xml_name = node.attribute("name").value();
  if (f.xml_name.empty()) Fail("un campo del esquema no tiene nombre");
  const char* real_name = node.attribute(Qualified(p.rs, "name").c_str()).as_string(nullptr);
  f.info.name = real_name != nullptr ? real_name : f.xml_name;
  pugi::xml_node datatype = node.child(Qualified(p.s, "datatype").c_str());
  std::string dt_type = datatype.attribute(Qualified(p.dt, "type").c_str()).value();
  if (dt_type.empty()) dt_type = node.attribute(Qualified(p.dt, "type").c_str()).value();
  if (dt_type.empty()) Fail("falta el tipo de dato del campo (" + f.info.name + ")");
  const char* dbtype = FieldAttribute(node, datatype, Qualified(p.rs, "dbtype"));
  int32_t attributes = 0;
  for (const FlagForm& flag : kFieldFlags) {
    std::string name = Qualified(p.rs, flag.name + 3);  // the local name after "rs:"
    if (IsTrue(FieldAttribute(node, datatype, name))) attributes |= flag.bit;
  }
  const char* maybenull = FieldAttribute(node, datatype, Qualified(p.rs, "maybenull"));
  if (maybenull == nullptr || IsTrue(maybenull)) attributes |= adFldMayBeNull;
  bool fixed = IsTrue(FieldAttribute(node, datatype, Qualified(p.rs, "fixedlength")));
  bool is_long = IsTrue(FieldAttribute(node, datatype, Qualified(p.rs, "long")));
  if (fixed) attributes |= adFldFixed;
  if (is_long) attributes |= adFldLong;
  f.info.attributes = attributes;
  f.info.type = TypeFromForm(dt_type, dbtype ? dbtype : "", fixed, is_long, f.info.name);
  const std::string& what = f.info.name;
  f.info.defined_size = ReadNumberAttribute(FieldAttribute(node, datatype, Qualified(p.dt, "maxLength")), what,
                                            INT32_MAX);
  f.info.precision = static_cast<uint8_t>(
      ReadNumberAttribute(FieldAttribute(node, datatype, Qualified(p.rs, "precision")), what, 255));
  f.info.scale = static_cast<uint8_t>(
      ReadNumberAttribute(FieldAttribute(node, datatype, Qualified(p.rs, "scale")), what, 255));
  f.number = ReadNumberAttribute(node.attribute(Qualified(p.rs, "number").c_str()).as_string(nullptr), what,
                                 INT32_MAX);
  return f;
}

// The fields in rs:number order (document order where numbers are absent).
std::vector<SchemaField> ReadSchema(const pugi::xml_node& element_type, const Prefixes& p) {
  std::vector<SchemaField> fields;
  const std::string attribute_type = Qualified(p.s, "AttributeType");
  for (const pugi::xml_node& node : element_type.children(attribute_type.c_str())) {
    fields.push_back(ReadField(node, p));
  }
  bool numbered = std::all_of(fields.begin(), fields.end(), [](const SchemaField& f) { return f.number > 0; });
  if (numbered) {
    std::stable_sort(fields.begin(), fields.end(),
                     [](const SchemaField& a, const SchemaField& b) { return a.number < b.number; });
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].number != static_cast<int32_t>(i + 1)) Fail("los números de los campos no son correlativos");
    }
  }
  return fields;
}

std::vector<uint8_t> ParseHex(std::string_view text, bool& ok) {
  std::vector<uint8_t> bytes;
  ok = text.size() % 2 == 0;
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ok = false;
    return 0;
  };
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; ok && i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return bytes;
}

// The value of `text` in a field of `info`'s type; throws VariantError or
// RecordsetError when it is not one.
Variant ParseValue(const FieldInfo& info, std::string_view text) {
  uint16_t vt = FieldVariantType(info.type);
  switch (vt) {
    case VT_BSTR: case VT_VARIANT: return Variant(text);
    case VT_R8: case VT_R4: {
      double d = 0;
      std::string_view s = text;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) throw VariantError("número no válido");
      return vt == VT_R8 ? Variant::R8(d) : Variant::R4(static_cast<float>(d));
    }
    case VT_DATE: {
      if (info.type == adDBTime) return Variant::Date(Variant("1899-12-30T" + std::string(text)).ToDate());
      return Variant::Date(Variant(text).ToDate());
    }
    case VT_BOOL: {
      if (text == "1" || text == "-1") return Variant::Bool(true);
      if (text == "0") return Variant::Bool(false);
      return Variant::Bool(Variant(text).ConvertTo(VT_BOOL).ToBool());
    }
    case VT_ARRAY | VT_UI1: {
      bool ok = false;
      std::vector<uint8_t> bytes = ParseHex(text, ok);
      if (!ok) throw VariantError("hexadecimal no válido");
      return Variant::Bytes(bytes);
    }
    default: return Variant(text).ConvertTo(vt);
  }
}

struct RowReader {
  const std::vector<SchemaField>& fields;
  std::unordered_map<std::string, size_t> index_of;
  Recordset& recordset;
  size_t row_number = 0;
  std::vector<Variant> values;  // one buffer for every row, moved into the recordset

  void Read(const pugi::xml_node& row) {
    ++row_number;
    values.resize(fields.size());
    std::fill(values.begin(), values.end(), Variant::Null());
    size_t position = 0;
    for (const pugi::xml_attribute& a : row.attributes()) {
      size_t index = position < fields.size() && fields[position].xml_name == a.name() ? position : Lookup(a.name());
      position = index + 1;
      try {
        values[index] = ParseValue(fields[index].info, a.value());
      } catch (const std::exception&) {
        Fail("valor no válido (" + std::string(a.value()) + ") del campo (" + fields[index].info.name +
             ") en la fila " + std::to_string(row_number));
      }
    }
    recordset.AppendRowFrom(values);
  }

  size_t Lookup(const char* name) {
    auto it = index_of.find(name);
    if (it == index_of.end()) {
      Fail("el atributo (" + std::string(name) + ") de la fila " + std::to_string(row_number) +
           " no pertenece al esquema");
    }
    return it->second;
  }
};

// Rows of rs:data; pending insertions and the new values of updated rows
// (rs:insert, rs:update, one level down) count as rows, deleted rows and
// original values do not.
void ReadRows(const pugi::xml_node& data, const Prefixes& p, const std::string& row_name, RowReader& reader,
              bool nested = false) {
  const std::string insert = Qualified(p.rs, "insert"), update = Qualified(p.rs, "update"),
                    original = Qualified(p.rs, "original"), removed = Qualified(p.rs, "delete");
  for (const pugi::xml_node& node : data.children()) {
    if (node.type() != pugi::node_element) continue;
    if (row_name == node.name()) {
      reader.Read(node);
    } else if (!nested && (insert == node.name() || update == node.name())) {
      ReadRows(node, p, row_name, reader, true);
    } else if (original != node.name() && removed != node.name()) {
      Fail("elemento inesperado (" + std::string(node.name()) + ") en los datos");
    }
  }
}

Recordset Open(const char* data, size_t size) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    Fail(std::string("XML mal formado (") + parsed.description() + ", posición " +
         std::to_string(parsed.offset) + ")");
  }
  pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "xml") != 0) Fail("el elemento raíz no es <xml>");
  const Prefixes p = ReadPrefixes(root);
  pugi::xml_node schema = root.child(Qualified(p.s, "Schema").c_str());
  if (!schema) Fail("falta el esquema");
  pugi::xml_node element_type = schema.child(Qualified(p.s, "ElementType").c_str());
  if (!element_type) Fail("falta la definición de la fila en el esquema");
  std::string row_name = element_type.attribute("name").value();
  if (row_name.empty()) Fail("falta el nombre de la fila en el esquema");
  pugi::xml_node data_node = root.child(Qualified(p.rs, "data").c_str());
  if (!data_node) Fail("faltan los datos");

  std::vector<SchemaField> fields = ReadSchema(element_type, p);
  if (fields.empty()) Fail("el esquema no tiene campos");
  Recordset recordset;
  RowReader reader{fields, {}, recordset, 0, {}};
  for (size_t i = 0; i < fields.size(); ++i) {
    try {
      recordset.AppendField(fields[i].info);
    } catch (const RecordsetError& e) {
      Fail(e.what());
    }
    if (!reader.index_of.emplace(fields[i].xml_name, i).second) {
      Fail("el nombre (" + fields[i].xml_name + ") se repite en el esquema");
    }
  }
  // The parsed rows are all there: room for them at once saves growing the
  // recordset's storage step by step. The room reserved for values stays
  // within one value per byte of the document (rows of many Nulls grow the
  // storage as they come).
  size_t elements = 0;
  for (const pugi::xml_node& node : data_node.children())
    elements += node.type() == pugi::node_element;
  recordset.ReserveRows(std::min(elements, size / fields.size()));
  ReadRows(data_node, p, Qualified(p.z, row_name.c_str()), reader);
  recordset.MoveFirst();
  return recordset;
}

}  // namespace

Recordset OpenRecordsetXml(std::string_view bytes) { return Open(bytes.data(), bytes.size()); }

Recordset OpenRecordsetXml(const std::vector<uint8_t>& bytes) {
  return Open(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Recordset OpenRecordsetXmlFile(const std::filesystem::path& file) {
  return OpenRecordsetXml(std::string_view(ReadRecordsetFileBytes(file)));
}

}  // namespace orvex
