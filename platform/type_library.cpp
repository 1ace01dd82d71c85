#include "platform/type_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {
namespace {

[[noreturn]] void Invalid(const std::string& what) {
  throw TypeLibraryError("Biblioteca de tipos no válida: " + what);
}

// ---------------------------------------------------------------------------
// Attributes

const Json* Field(const Json& top, const char* name, Json::Kind kind, bool required) {
  const Json* value = top.Member(name);
  if (!value) {
    if (required) Invalid(std::string("falta \"") + name + "\"");
    return nullptr;
  }
  if (value->kind != kind) Invalid(std::string("tipo incorrecto de \"") + name + "\"");
  return value;
}

uint64_t WholeNumber(const Json* value, const char* name, uint64_t max) {
  if (!value) return 0;
  double n = value->number;
  if (!(n >= 0) || n > static_cast<double>(max) || std::floor(n) != n) {
    Invalid(std::string("valor fuera de rango en \"") + name + "\"");
  }
  return static_cast<uint64_t>(n);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A braced GUID in upper case; it becomes a registry key name, so nothing
// else may pass.
std::string CheckGuid(const std::string& text) {
  static constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  bool ok = text.size() == kShape.size();
  for (size_t i = 0; ok && i < kShape.size(); ++i) {
    ok = kShape[i] == 'X' ? IsHex(text[i]) : text[i] == kShape[i];
  }
  if (!ok) Invalid("identificador no válido \"" + text + "\"");
  return ToUpper(text);
}

void ParseVersion(const std::string& text, TypeLibraryAttributes& library) {
  size_t dot = text.find('.');
  long long major = 0, minor = 0;
  auto digits_only = [](std::string_view s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dot == std::string::npos || !digits_only(std::string_view(text).substr(0, dot)) ||
      !digits_only(std::string_view(text).substr(dot + 1)) ||
      !ParseInt(text.substr(0, dot), major) || !ParseInt(text.substr(dot + 1), minor) ||
      major > 0xFFFF || minor > 0xFFFF) {
    Invalid("versión no válida \"" + text + "\"");
  }
  library.major = static_cast<uint16_t>(major);
  library.minor = static_cast<uint16_t>(minor);
}

std::string Hex(unsigned long n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lx", n);
  return buffer;
}

}  // namespace

TypeLibraryAttributes ParseTypeLibrary(std::string_view json) {
  if (json.size() > kMaxTypeLibrarySize) Invalid("archivo demasiado grande");
  Json top;
  try {
    top = ParseJson(json, kMaxTypeLibraryDepth);
  } catch (const JsonError& e) {
    Invalid(e.what());
  }
  if (top.kind != Json::kObject) Invalid("se esperaba un objeto");
  TypeLibraryAttributes library;
  library.id = CheckGuid(Field(top, "id", Json::kString, true)->text);
  library.name = Field(top, "name", Json::kString, true)->text;
  if (Trim(library.name).empty()) Invalid("el nombre está vacío");
  ParseVersion(Field(top, "version", Json::kString, true)->text, library);
  if (const Json* d = Field(top, "description", Json::kString, false)) library.description = d->text;
  if (const Json* h = Field(top, "helpFile", Json::kString, false)) library.help_file = h->text;
  library.locale = static_cast<uint32_t>(
      WholeNumber(Field(top, "locale", Json::kNumber, false), "locale", 0xFFFFFFFFu));
  library.flags =
      static_cast<uint16_t>(WholeNumber(Field(top, "flags", Json::kNumber, false), "flags", 0xFFFF));
  Field(top, "interfaces", Json::kArray, false);
  return library;
}

TypeLibraryAttributes LoadTypeLibrary(const std::filesystem::path& file) {
  auto cannot_read = [&] {
    return TypeLibraryError("No se puede leer el archivo " + file.string() + " (" +
                            std::strerror(errno) + ")");
  };
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannot_read();
  std::string bytes;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxTypeLibrarySize)) {
    close(fd);
    Invalid("archivo demasiado grande o no es un archivo");
  }
  // Reads one byte past the bound, so a file that grows meanwhile is caught.
  char buffer[65536];
  while (ok && bytes.size() <= kMaxTypeLibrarySize) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  int saved = errno;
  close(fd);
  errno = saved;
  if (!ok) throw cannot_read();
  return ParseTypeLibrary(bytes);
}

std::string TypeLibraryKey(const TypeLibraryAttributes& library) {
  return "TypeLib\\" + library.id;
}

std::string TypeLibraryVersionKey(const TypeLibraryAttributes& library) {
  return TypeLibraryKey(library) + "\\" + Hex(library.major) + "." + Hex(library.minor);
}

void RegisterTypeLibrary(const TypeLibraryAttributes& library, const std::string& file,
                         const std::string& help_folder) {
  std::string title = library.description.empty() ? library.name : library.description;
  Registry(RootKey::kClassesRoot).Update([&](RegKey& classes) {
    RegKey& version = classes.Create(TypeLibraryVersionKey(library));
    version.SetValue("", RegValue::String(title));
    version.Child("FLAGS").SetValue("", RegValue::String(std::to_string(library.flags)));
    version.Child("HELPDIR").SetValue("", RegValue::String(help_folder));
    version.Child(Hex(library.locale)).Child(kTypeLibraryPlatform).SetValue("", RegValue::String(file));
  });
}

void UnregisterTypeLibrary(const TypeLibraryAttributes& library) {
  bool found = false;
  Registry(RootKey::kClassesRoot).Update([&](RegKey& classes) {
    RegKey* versions = classes.Find(TypeLibraryKey(library));
    std::string version = Hex(library.major) + "." + Hex(library.minor);
    found = versions && versions->RemoveChild(version);
    if (found && versions->children().empty()) classes.Find("TypeLib")->RemoveChild(library.id);
  });
  if (!found) {
    throw TypeLibraryError("La biblioteca de tipos " + library.id + " versión " +
                           Hex(library.major) + "." + Hex(library.minor) + " no está registrada");
  }
}

}  // namespace orvex
