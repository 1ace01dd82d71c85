#include "platform/automation/typelib_interfaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/automation/class_registry.h"
#include "platform/json.h"
#include "platform/text.h"

namespace orvex {
namespace {

[[noreturn]] void Invalid(const std::string& what) {
  throw TypeLibraryError("Biblioteca de tipos no válida: " + what);
}

const Json* Field(const Json& object, const char* name, Json::Kind kind, bool required,
                  const std::string& where) {
  const Json* value = object.Member(name);
  if (!value) {
    if (required) Invalid(std::string("falta \"") + name + "\" en " + where);
    return nullptr;
  }
  if (value->kind != kind) Invalid(std::string("tipo incorrecto de \"") + name + "\" en " + where);
  return value;
}

std::string Text(const Json& object, const char* name, bool required, const std::string& where) {
  const Json* value = Field(object, name, Json::kString, required, where);
  if (required && Trim(value->text).empty()) Invalid(std::string("\"") + name + "\" vacío en " + where);
  return value ? value->text : std::string();
}

bool Flag(const Json& object, const char* name, bool fallback, const std::string& where) {
  const Json* value = Field(object, name, Json::kBool, false, where);
  return value ? value->boolean : fallback;
}

MemberKind KindOf(const std::string& text, const std::string& where) {
  if (text == "method") return MemberKind::kMethod;
  if (text == "propget") return MemberKind::kPropertyGet;
  if (text == "propput") return MemberKind::kPropertyPut;
  Invalid("clase de miembro desconocida \"" + text + "\" en " + where);
}

MemberDescription ReadMember(const Json& json, const std::string& interface_name) {
  if (json.kind != Json::kObject) Invalid("se esperaba un miembro en " + interface_name);
  MemberDescription member;
  member.name = Text(json, "name", true, interface_name);
  std::string where = interface_name + "." + member.name;
  double dispid = Field(json, "dispid", Json::kNumber, true, where)->number;
  if (std::floor(dispid) != dispid || dispid < -2147483648.0 || dispid > 2147483647.0) {
    Invalid("valor fuera de rango en \"dispid\" en " + where);
  }
  member.dispid = static_cast<int32_t>(dispid);
  member.kind = KindOf(Text(json, "kind", true, where), where);
  member.result = Text(json, "result", false, where);
  if (const Json* arguments = Field(json, "arguments", Json::kArray, false, where)) {
    for (const Json& item : arguments->items) {
      if (item.kind != Json::kObject) Invalid("se esperaba un argumento en " + where);
      ArgumentDescription argument;
      argument.name = Text(item, "name", true, where);
      argument.type = Text(item, "type", true, where + "(" + argument.name + ")");
      argument.by_ref = Flag(item, "byRef", false, where);
      member.arguments.push_back(std::move(argument));
    }
  }
  return member;
}

InterfaceDescription ReadInterface(const Json& json) {
  if (json.kind != Json::kObject) Invalid("se esperaba una interfaz");
  InterfaceDescription interface;
  interface.name = Text(json, "name", true, "una interfaz");
  const std::string& where = interface.name;
  interface.id = Text(json, "id", false, where);
  if (!interface.id.empty()) {
    if (!IsBracedGuid(interface.id)) Invalid("identificador no válido \"" + interface.id + "\"");
    interface.id = ToUpper(interface.id);
  }
  interface.help = Text(json, "help", false, where);
  interface.hidden = Flag(json, "hidden", false, where);
  interface.dual = Flag(json, "dual", true, where);
  if (const Json* members = Field(json, "members", Json::kArray, false, where)) {
    for (const Json& item : members->items) interface.members.push_back(ReadMember(item, where));
  }
  return interface;
}

std::string UpperGuid(const Json& json, const std::string& where) {
  std::string id = Text(json, "id", false, where);
  if (id.empty()) return id;
  if (!IsBracedGuid(id)) Invalid("identificador no válido \"" + id + "\"");
  return ToUpper(id);
}

int32_t Int32(const Json& json, const char* name, const std::string& where) {
  double value = Field(json, name, Json::kNumber, true, where)->number;
  if (std::floor(value) != value || value < -2147483648.0 || value > 2147483647.0) {
    Invalid(std::string("valor fuera de rango en \"") + name + "\" en " + where);
  }
  return static_cast<int32_t>(value);
}

EnumerationDescription ReadEnumeration(const Json& json) {
  if (json.kind != Json::kObject) Invalid("se esperaba una enumeración");
  EnumerationDescription enumeration;
  enumeration.name = Text(json, "name", true, "una enumeración");
  const std::string& where = enumeration.name;
  enumeration.id = UpperGuid(json, where);
  enumeration.help = Text(json, "help", false, where);
  if (const Json* values = Field(json, "values", Json::kArray, false, where)) {
    for (const Json& item : values->items) {
      if (item.kind != Json::kObject) Invalid("se esperaba un valor en " + where);
      std::string name = Text(item, "name", true, where);
      enumeration.values.emplace_back(name, Int32(item, "value", where + "." + name));
    }
  }
  return enumeration;
}

RecordDescription ReadRecord(const Json& json) {
  if (json.kind != Json::kObject) Invalid("se esperaba un registro");
  RecordDescription record;
  record.name = Text(json, "name", true, "un registro");
  const std::string& where = record.name;
  record.id = UpperGuid(json, where);
  if (const Json* fields = Field(json, "fields", Json::kArray, false, where)) {
    for (const Json& item : fields->items) {
      if (item.kind != Json::kObject) Invalid("se esperaba un campo en " + where);
      ArgumentDescription field;
      field.name = Text(item, "name", true, where);
      field.type = Text(item, "type", true, where + "." + field.name);
      record.fields.push_back(std::move(field));
    }
  }
  return record;
}

template <class T, class Read>
void ReadArray(const Json& top, const char* name, std::vector<T>& into, Read read) {
  const Json* array = top.Member(name);
  if (!array) return;
  if (array->kind != Json::kArray) Invalid(std::string("tipo incorrecto de \"") + name + "\"");
  for (const Json& item : array->items) into.push_back(read(item));
}

// Writes JSON text with the indentation of a file people read.
class JsonWriter {
 public:
  std::string Take() { return std::move(out_); }
  void Open(char bracket) {
    if (!out_.empty()) Item();
    out_ += bracket;
    first_ = true;
    ++depth_;
  }
  void Close(char bracket) {
    --depth_;
    if (!first_) NewLine();
    out_ += bracket;
    first_ = false;
  }
  void Key(std::string_view key) {
    Item();
    Quote(key);
    out_ += ": ";
    pending_value_ = true;
  }
  void String(std::string_view text) {
    Item();
    Quote(text);
  }
  void Number(int64_t value) {
    Item();
    out_ += std::to_string(value);
  }
  void Bool(bool value) {
    Item();
    out_ += value ? "true" : "false";
  }
  void StringMember(std::string_view key, std::string_view text) {
    Key(key);
    String(text);
  }

 private:
  void Item() {
    if (pending_value_) {
      pending_value_ = false;
      return;
    }
    if (!first_) out_ += ',';
    if (depth_ > 0) NewLine();
    first_ = false;
  }
  void NewLine() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  void Quote(std::string_view text) {
    out_ += '"';
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out_ += escaped;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  bool pending_value_ = false;
};

void WriteMember(JsonWriter& w, const MemberDescription& member) {
  w.Open('{');
  w.StringMember("name", member.name);
  w.Key("dispid");
  w.Number(member.dispid);
  w.StringMember("kind", MemberKindName(member.kind));
  if (!member.arguments.empty()) {
    w.Key("arguments");
    w.Open('[');
    for (const ArgumentDescription& argument : member.arguments) {
      w.Open('{');
      w.StringMember("name", argument.name);
      w.StringMember("type", argument.type);
      if (argument.by_ref) {
        w.Key("byRef");
        w.Bool(true);
      }
      w.Close('}');
    }
    w.Close(']');
  }
  if (!member.result.empty()) w.StringMember("result", member.result);
  w.Close('}');
}

void WriteInterface(JsonWriter& w, const InterfaceDescription& interface) {
  w.Open('{');
  w.StringMember("name", interface.name);
  if (!interface.id.empty()) w.StringMember("id", interface.id);
  if (!interface.help.empty()) w.StringMember("help", interface.help);
  w.Key("hidden");
  w.Bool(interface.hidden);
  w.Key("dual");
  w.Bool(interface.dual);
  w.Key("members");
  w.Open('[');
  for (const MemberDescription& member : interface.members) WriteMember(w, member);
  w.Close(']');
  w.Close('}');
}

void WriteEnumeration(JsonWriter& w, const EnumerationDescription& enumeration) {
  w.Open('{');
  w.StringMember("name", enumeration.name);
  if (!enumeration.id.empty()) w.StringMember("id", enumeration.id);
  if (!enumeration.help.empty()) w.StringMember("help", enumeration.help);
  w.Key("values");
  w.Open('[');
  for (const auto& [name, value] : enumeration.values) {
    w.Open('{');
    w.StringMember("name", name);
    w.Key("value");
    w.Number(value);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
}

void WriteRecord(JsonWriter& w, const RecordDescription& record) {
  w.Open('{');
  w.StringMember("name", record.name);
  if (!record.id.empty()) w.StringMember("id", record.id);
  w.Key("fields");
  w.Open('[');
  for (const ArgumentDescription& field : record.fields) {
    w.Open('{');
    w.StringMember("name", field.name);
    w.StringMember("type", field.type);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
}

template <class T, class Write>
void WriteArray(JsonWriter& w, const char* name, const std::vector<T>& items, Write write) {
  w.Key(name);
  w.Open('[');
  for (const T& item : items) write(w, item);
  w.Close(']');
}

}  // namespace

const char* MemberKindName(MemberKind kind) {
  switch (kind) {
    case MemberKind::kPropertyGet:
      return "propget";
    case MemberKind::kPropertyPut:
      return "propput";
    case MemberKind::kMethod:
      break;
  }
  return "method";
}

const MemberDescription* InterfaceDescription::Find(std::string_view member, MemberKind kind) const {
  for (const MemberDescription& m : members) {
    if (m.kind == kind && EqualsNoCase(m.name, member)) return &m;
  }
  return nullptr;
}

const InterfaceDescription* TypeLibraryDescription::FindInterface(std::string_view name) const {
  for (const InterfaceDescription& i : interfaces) {
    if (EqualsNoCase(i.name, name)) return &i;
  }
  return nullptr;
}

TypeLibraryDescription ParseTypeLibraryDescription(std::string_view json) {
  TypeLibraryDescription library;
  library.attributes = ParseTypeLibrary(json);  // the strict check of the whole text
  Json top;
  try {
    top = ParseJson(json, kMaxTypeLibraryDepth);
  } catch (const JsonError& e) {
    Invalid(e.what());
  }
  ReadArray(top, "interfaces", library.interfaces, ReadInterface);
  ReadArray(top, "enumerations", library.enumerations, ReadEnumeration);
  ReadArray(top, "records", library.records, ReadRecord);
  return library;
}

std::string TypeLibraryToJson(const TypeLibraryDescription& library) {
  const TypeLibraryAttributes& a = library.attributes;
  JsonWriter w;
  w.Open('{');
  w.StringMember("id", a.id);
  w.StringMember("name", a.name);
  if (!a.description.empty()) w.StringMember("description", a.description);
  w.StringMember("version", std::to_string(a.major) + "." + std::to_string(a.minor));
  w.Key("locale");
  w.Number(a.locale);
  if (!a.help_file.empty()) w.StringMember("helpFile", a.help_file);
  w.Key("flags");
  w.Number(a.flags);
  WriteArray(w, "enumerations", library.enumerations, WriteEnumeration);
  WriteArray(w, "records", library.records, WriteRecord);
  WriteArray(w, "interfaces", library.interfaces, WriteInterface);
  w.Close('}');
  return w.Take() + "\n";
}

MemberTable MemberTableFor(const InterfaceDescription& published, const std::string& class_name,
                           std::vector<MemberEntry> implemented) {
  std::vector<MemberEntry> entries;
  entries.reserve(published.members.size());
  std::vector<bool> used(implemented.size(), false);
  for (const MemberDescription& member : published.members) {
    MemberEntry entry{member.name, member.dispid, member.kind, nullptr};
    for (size_t i = 0; i < implemented.size(); ++i) {
      if (!used[i] && implemented[i].kind == member.kind && EqualsNoCase(implemented[i].name, member.name)) {
        entry.handler = std::move(implemented[i].handler);
        used[i] = true;
        break;
      }
    }
    if (!entry.handler) {
      std::string text = class_name + "." + member.name + " no implementado aún";
      entry.handler = [text](IDispatchObject&, std::vector<Variant>&) -> Variant {
        throw AutomationError(kHrNotImplemented, text);
      };
    }
    entries.push_back(std::move(entry));
  }
  for (size_t i = 0; i < implemented.size(); ++i) {
    if (!used[i]) throw std::logic_error(class_name + ": miembro no publicado " + implemented[i].name);
  }
  return MemberTable(std::move(entries));
}

TypeLibraryDescription LoadTypeLibraryDescription(const std::filesystem::path& file) {
  LoadTypeLibrary(file);  // the size, reading and attribute checks, with their texts
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw TypeLibraryError("No se puede leer el archivo " + file.string() + " (" + std::strerror(errno) + ")");
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxTypeLibrarySize) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ParseTypeLibraryDescription(text);
}

std::vector<std::string> CompareMembers(const InterfaceDescription& published, const MemberTable& table) {
  std::vector<std::string> differences;
  for (const MemberDescription& member : published.members) {
    const MemberEntry* entry = nullptr;
    for (const MemberEntry& e : table.entries()) {
      if (e.kind == member.kind && EqualsNoCase(e.name, member.name)) entry = &e;
    }
    if (!entry) {
      differences.push_back("Falta el miembro " + member.name);
    } else if (entry->dispid != member.dispid) {
      differences.push_back("Identificador distinto en " + member.name + ": " + std::to_string(entry->dispid) +
                            " en la clase, " + std::to_string(member.dispid) + " en la biblioteca");
    }
  }
  for (const MemberEntry& entry : table.entries()) {
    if (!published.Find(entry.name, entry.kind)) differences.push_back("Miembro no publicado: " + entry.name);
  }
  return differences;
}

}  // namespace orvex
