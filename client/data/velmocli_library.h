// VelmoCli's automation boundary, declared once: the type library "VelmoCli"
// (enumerations, the record TProductInfo, every interface with its members
// in slot order) and the twelve classes module programs create. The
// interface description file that /regserver installs and the member tables
// of the classes are both made from this one declaration, so they cannot
// disagree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/automation/typelib_interfaces.h"

namespace orvex {

// The whole library: attributes, enumerations, records, interfaces.
const TypeLibraryDescription& VelmoCliTypeLibrary();

// The interface `name` of the library; throws std::logic_error for a name
// the library does not declare (a programming error).
const InterfaceDescription& VelmoCliInterface(std::string_view name);

struct VelmoCliClass {
  std::string coclass;         // "LogOn"
  std::string clsid;           // braced, upper case
  std::string interface_name;  // the default interface, "ILogOn"
  std::string implementation;  // "TLogOn"
  bool hidden = false;

  std::string ProgId() const { return "VelmoCli." + coclass; }
};

// The classes in the order they are registered.
const std::vector<VelmoCliClass>& VelmoCliClasses();

// Member table of a class implementing `interface_name`: the handlers in
// `implemented`, and the not-implemented answer for every other member (see
// MemberTableFor).
MemberTable VelmoCliMembers(std::string_view interface_name, const std::string& class_name,
                            std::vector<MemberEntry> implemented = {});

// An object of a class whose members are all still to be built: every member
// of its interface answers kHrNotImplemented "<class>.<member> no
// implementado aún".
DispatchPtr MakeUnbuiltObject(const VelmoCliClass& info);

// The twelve classes as this process's ClassRegistry and the registry
// entries take them; a class with an entry in `creators` (by coclass) is
// made by it, the others by MakeUnbuiltObject.
struct ClassCreator {
  std::string coclass;
  std::function<DispatchPtr()> create;
};
std::vector<ClassInfo> VelmoCliClassInfos(const std::vector<ClassCreator>& creators = {});

}  // namespace orvex
