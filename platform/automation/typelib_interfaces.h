// The interfaces of a type library: the "interfaces" array of our interface
// description files (see platform/type_library.h for the library's own
// attributes), read so that classes can be checked against their published
// members and tools can list them.
//
//   "interfaces": [
//     { "name": "ILogOn",                          required, not empty
//       "id": "{B5F86F0D-609D-11D3-8B43-0060672DAAA7}",   optional braced GUID
//       "help": "Velmo - Interface Logueo",        optional
//       "hidden": false, "dual": true,             optional (defaults shown)
//       "members": [                               optional array
//         { "name": "LogServerUserEx",             required
//           "dispid": 13,                          required integer
//           "kind": "method",                      "method", "propget" or "propput"
//           "arguments": [                         optional array
//             { "name": "Err", "type": "text", "byRef": true } ],
//           "result": "Boolean" } ] } ]         optional, empty: none
//
//   "enumerations": [                              optional array
//     { "name": "LogStateEnum", "id": "{...}", "help": "...",
//       "values": [ { "name": "lsOk", "value": 0 } ] } ],
//   "records": [                                   optional array
//     { "name": "TProductInfo", "id": "{...}",
//       "fields": [ { "name": "SystemType", "type": "text" } ] } ]
//
// Types are names as the library's author writes them ("text", "variant",
// "Boolean", "int32", "IUser", "LogStateEnum"...); they are kept, not checked.
// Bad input throws TypeLibraryError "Biblioteca de tipos no válida: <what>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/dispatch_object.h"
#include "platform/type_library.h"

namespace orvex {

struct ArgumentDescription {
  std::string name;
  std::string type;
  bool by_ref = false;
};

struct MemberDescription {
  std::string name;
  int32_t dispid = 0;
  MemberKind kind = MemberKind::kMethod;
  std::vector<ArgumentDescription> arguments;
  std::string result;  // empty: no result
};

struct InterfaceDescription {
  std::string name;
  std::string id;  // upper case, or empty
  std::string help;
  bool hidden = false;
  bool dual = true;
  std::vector<MemberDescription> members;

  // The member `name` (without case) of `kind`, or nullptr.
  const MemberDescription* Find(std::string_view name, MemberKind kind) const;
};

struct EnumerationDescription {
  std::string name;
  std::string id;  // upper case, or empty
  std::string help;
  std::vector<std::pair<std::string, int32_t>> values;  // in declaration order
};

struct RecordDescription {
  std::string name;
  std::string id;  // upper case, or empty
  std::vector<ArgumentDescription> fields;  // name and type; by_ref unused
};

struct TypeLibraryDescription {
  TypeLibraryAttributes attributes;
  std::vector<InterfaceDescription> interfaces;
  std::vector<EnumerationDescription> enumerations;
  std::vector<RecordDescription> records;

  // The interface `name` (without case), or nullptr.
  const InterfaceDescription* FindInterface(std::string_view name) const;
};

// Parses a whole type library, attributes and interfaces.
TypeLibraryDescription ParseTypeLibraryDescription(std::string_view json);
// Reads and parses a type library file (at most kMaxTypeLibrarySize bytes).
TypeLibraryDescription LoadTypeLibraryDescription(const std::filesystem::path& file);

// "method", "propget" or "propput": a kind as description files write it.
const char* MemberKindName(MemberKind kind);

// The library as an interface description file that the two functions
// above read back to an equal description.
std::string TypeLibraryToJson(const TypeLibraryDescription& library);

// The member table of a class that publishes `published`: the members in
// `implemented` (matched by name and kind; the published dispatch ID wins)
// and, for every other published member, a handler that throws
// AutomationError kHrNotImplemented "<class_name>.<member> no implementado
// aún". An implemented member the interface does not publish is a
// programming error: std::logic_error.
MemberTable MemberTableFor(const InterfaceDescription& published, const std::string& class_name,
                           std::vector<MemberEntry> implemented);

// What differs between a class's member table and the interface it
// publishes, one text per difference, empty when they agree:
//   "Falta el miembro <name>"                (in the interface, not the table)
//   "Miembro no publicado: <name>"           (in the table, not the interface)
//   "Identificador distinto en <name>: <table> en la clase, <library> en la biblioteca"
std::vector<std::string> CompareMembers(const InterfaceDescription& published, const MemberTable& table);

}  // namespace orvex
