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

#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {
namespace {

[[noreturn]] void Invalid(const std::string& what) {
  throw TypeLibraryError("Biblioteca de tipos no válida: " + what);
}

// ---------------------------------------------------------------------------
// A small strict JSON reader

struct JsonMember;

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  // A vector of a type still incomplete here, as std::vector allows; a
  // std::pair<std::string, Json> would need Json complete already, which
  // libstdc++ 12 enforces under clang.
  std::vector<JsonMember> members;

  const Json* Member(std::string_view name) const;
};

struct JsonMember {
  std::string key;
  Json value;
};

const Json* Json::Member(std::string_view name) const {
  for (const JsonMember& member : members) {
    if (member.key == name) return &member.value;
  }
  return nullptr;
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  Json ReadDocument() {
    if (!IsValidUtf8(s_)) Invalid("el texto no es UTF-8 válido");
    SkipBlanks();
    Json value = ReadValue(0);
    SkipBlanks();
    if (pos_ != s_.size()) Fail("texto sobrante tras el documento");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    Invalid(what + " (posición " + std::to_string(pos_) + ")");
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void Expect(char c) {
    if (!Take(c)) Fail(std::string("se esperaba '") + c + "'");
  }

  Json ReadValue(int depth) {
    if (depth > kMaxTypeLibraryDepth) Fail("anidamiento excesivo");
    if (pos_ >= s_.size()) Fail("se esperaba un valor");
    Json value;
    char c = s_[pos_];
    if (c == '{') return ReadObject(depth);
    if (c == '[') return ReadArray(depth);
    if (c == '"') {
      value.kind = Json::kString;
      value.text = ReadString();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      value.kind = Json::kNumber;
      value.number = ReadNumber();
    } else if (ReadWord("true")) {
      value.kind = Json::kBool;
      value.boolean = true;
    } else if (ReadWord("false")) {
      value.kind = Json::kBool;
    } else if (!ReadWord("null")) {
      Fail("se esperaba un valor");
    }
    return value;
  }

  bool ReadWord(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json ReadObject(int depth) {
    Json value;
    value.kind = Json::kObject;
    Expect('{');
    SkipBlanks();
    if (Take('}')) return value;
    do {
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') Fail("se esperaba el nombre de un miembro");
      std::string name = ReadString();
      if (value.Member(name)) Fail("miembro repetido \"" + name + "\"");
      SkipBlanks();
      Expect(':');
      SkipBlanks();
      value.members.push_back(JsonMember{std::move(name), ReadValue(depth + 1)});
      SkipBlanks();
    } while (Take(','));
    Expect('}');
    return value;
  }

  Json ReadArray(int depth) {
    Json value;
    value.kind = Json::kArray;
    Expect('[');
    SkipBlanks();
    if (Take(']')) return value;
    do {
      SkipBlanks();
      value.items.push_back(ReadValue(depth + 1));
      SkipBlanks();
    } while (Take(','));
    Expect(']');
    return value;
  }

  unsigned ReadHex4() {
    if (s_.size() - pos_ < 4) Fail("secuencia \\u incompleta");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= c - '0';
      else if (c >= 'a' && c <= 'f') code |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') code |= c - 'A' + 10;
      else Fail("secuencia \\u no válida");
    }
    return code;
  }

  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  unsigned ReadEscapedCodePoint() {
    unsigned code = ReadHex4();
    if (code >= 0xDC00 && code <= 0xDFFF) Fail("sustituto UTF-16 sin pareja");
    if (code < 0xD800 || code > 0xDBFF) return code;
    if (!ReadWord("\\u")) Fail("sustituto UTF-16 sin pareja");
    unsigned low = ReadHex4();
    if (low < 0xDC00 || low > 0xDFFF) Fail("sustituto UTF-16 sin pareja");
    return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }

  std::string ReadString() {
    Expect('"');
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) Fail("texto sin terminar");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("carácter de control en un texto");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) Fail("texto sin terminar");
      switch (char e = s_[pos_++]) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': AppendUtf8(out, ReadEscapedCodePoint()); break;
        default: --pos_; Fail("secuencia de escape no válida");
      }
    }
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  double ReadNumber() {
    size_t start = pos_;
    Take('-');
    if (Take('0')) {
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') Fail("número no válido");
    } else if (!Digits()) {
      Fail("número no válido");
    }
    if (Take('.') && !Digits()) Fail("número no válido");
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) Fail("número no válido");
    }
    std::string literal(s_.substr(start, pos_ - start));
    return std::strtod(literal.c_str(), nullptr);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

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
  Json top = JsonReader(json).ReadDocument();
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
