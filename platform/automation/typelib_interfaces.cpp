#include "platform/automation/typelib_interfaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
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

}  // namespace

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
  if (const Json* interfaces = top.Member("interfaces")) {
    for (const Json& item : interfaces->items) library.interfaces.push_back(ReadInterface(item));
  }
  return library;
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
