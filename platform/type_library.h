// Type libraries: our interface description files and their registration.
//
// A type library is a JSON file (UTF-8) whose top level is an object:
//
//   {
//     "id": "{6B29FC40-CA47-1067-B31D-00DD010662DA}",  required, a braced GUID
//     "name": "VelmoCli",                               required, not empty
//     "description": "Biblioteca de VelmoCli",          optional
//     "version": "1.0",                                 required, "major.minor"
//     "locale": 0,                                      optional LCID, default 0
//     "helpFile": "/opt/Orvex/Cliente/VelmoCli.chm",    optional
//     "flags": 0,                                       optional library flags
//     "interfaces": [ ... ]                             optional array, read by
//                                                       the automation layer
//   }
//
// Other members are ignored. The reader is strict JSON (no comments, no
// trailing commas, no duplicate member names, valid UTF-8) and bounded (file
// size, nesting depth): bad input is a TypeLibraryError, never a crash.
//
// Registration writes what the platform's type-library registration writes,
// under HKEY_CLASSES_ROOT (the user's classes for a user, the machine's for
// root), with the version and locale in hexadecimal as the platform spells
// them:
//
//   TypeLib\{ID}\<major>.<minor>             @ = description, or the name
//   TypeLib\{ID}\<major>.<minor>\FLAGS       @ = flags in decimal ("0")
//   TypeLib\{ID}\<major>.<minor>\HELPDIR     @ = the help folder
//   TypeLib\{ID}\<major>.<minor>\<lcid>\linux64  @ = the library's file path
//
// The platform key is "linux64", not "win32": the path under it is a path of
// this system, and a reader looks up kTypeLibraryPlatform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

class TypeLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kTypeLibraryPlatform = "linux64";
inline constexpr size_t kMaxTypeLibrarySize = 4u << 20;  // 4 MiB
inline constexpr int kMaxTypeLibraryDepth = 64;

// The attributes registration needs.
struct TypeLibraryAttributes {
  std::string id;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t locale = 0;
  std::string name;
  std::string description;
  std::string help_file;
  uint16_t flags = 0;
};

// Parses a type library's text; throws TypeLibraryError naming what is wrong.
TypeLibraryAttributes ParseTypeLibrary(std::string_view json);
// Reads and parses a type library file; throws TypeLibraryError when it cannot
// be read, is larger than kMaxTypeLibrarySize or is not valid.
TypeLibraryAttributes LoadTypeLibrary(const std::filesystem::path& file);

// "TypeLib\{ID}" and "TypeLib\{ID}\<major>.<minor>" (hexadecimal numbers).
std::string TypeLibraryKey(const TypeLibraryAttributes& library);
std::string TypeLibraryVersionKey(const TypeLibraryAttributes& library);

// Writes the library's keys (see above) in one registry change. `file` is the
// library's full path. Throws RegistryError when the hive cannot be written.
void RegisterTypeLibrary(const TypeLibraryAttributes& library, const std::string& file,
                         const std::string& help_folder);
// Removes the library's version key, and its identifier's key when no other
// version is left. Throws TypeLibraryError when the version is not registered.
void UnregisterTypeLibrary(const TypeLibraryAttributes& library);

}  // namespace orvex
