// The classes this process serves, by ProgID and by class identifier (CLSID),
// and their registration under HKEY_CLASSES_ROOT.
//
// A hidden class exists only inside its process: code of the process creates
// it and hands it out, but it is never written to the registry and a creation
// asked from outside (by another process over the channel) is refused.
//
// Registry entries of a class (what "/regserver" writes, "/unregserver"
// removes; HKEY_CLASSES_ROOT writes go to the user's classes for a user and
// the machine's for root):
//
//   <ProgID>                        @ = description
//   <ProgID>\CLSID                  @ = {CLSID}
//   CLSID\{CLSID}                   @ = description
//   CLSID\{CLSID}\ProgID            @ = <ProgID>
//   CLSID\{CLSID}\LocalServer32     @ = the server program's full path
//   CLSID\{CLSID}\<check value>     = "1"  (for a class that can be created:
//                                           the class's check value, "Sockets"
//                                           unless it names another)
//
// Other processes may create only the classes whose entry holds the check
// value (the interpreter's check key), so registering a server program with
// "/regserver" is what opens its classes to them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/variant.h"

namespace orvex {

// The check value written for a creatable class when it names none.
inline constexpr const char* kDefaultCheckValue = "Sockets";

struct ClassInfo {
  std::string prog_id;      // "VelmoCli.LogOn"
  std::string clsid;        // "{B5F86F1A-609D-11D3-8B43-0060672DAAA7}"
  std::string description;  // default value of the registry keys
  bool hidden = false;
  // The value name set to "1" under CLSID\{id} when the class can be
  // created (`create` set); empty means kDefaultCheckValue.
  std::string check_value;
  std::function<DispatchPtr()> create;
};

// The process's classes. Thread-safe.
class ClassRegistry {
 public:
  static ClassRegistry& Instance();

  // Adds or replaces (same CLSID) a class. Throws AutomationError kHrFail
  // "Identificador de clase no válido: <id>" for a CLSID that is not a braced
  // GUID.
  void Add(ClassInfo info);
  void Clear();
  // By ProgID, or by braced CLSID when `name` starts with "{"; without
  // regard to case.
  std::optional<ClassInfo> Find(std::string_view name) const;
  std::vector<ClassInfo> Classes() const;

  // Creates a class of this process. `from_outside` refuses hidden classes.
  // Throws AutomationError kHrClassNotRegistered "Clase no registrada: <name>"
  // when there is no such (visible) class.
  DispatchPtr Create(std::string_view name, bool from_outside = false) const;

 private:
  ClassRegistry() = default;
  mutable std::mutex mutex_;
  std::vector<ClassInfo> classes_;
};

// True for "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits).
bool IsBracedGuid(std::string_view text);

// Writes the entries of every class that is not hidden, with `server_path` as
// LocalServer32, and the check value of each one that can be created, in one
// registry change. Throws RegistryError.
void RegisterServerClasses(const std::vector<ClassInfo>& classes, const std::string& server_path);
// Removes the entries of those classes. Throws RegistryError.
void UnregisterServerClasses(const std::vector<ClassInfo>& classes);

// A class as the registry describes it.
struct ServerClass {
  std::string prog_id;
  std::string clsid;
  std::string server_path;  // LocalServer32, empty when there is none
};
// Looks a ProgID or a braced CLSID up under HKEY_CLASSES_ROOT; nothing when
// it is not registered.
std::optional<ServerClass> FindServerClass(std::string_view name);

// The switches a server program recognises on its command line.
struct ServerSwitches {
  bool reg_server = false;    // "/regserver" or "-regserver", any position, any case
  bool unreg_server = false;  // "/unregserver"
  bool embedding = false;     // "-EMBEDDING" / "-AUTOMATION" (also with "/")
};
ServerSwitches ParseServerSwitches(const std::vector<std::string>& args);

}  // namespace orvex
