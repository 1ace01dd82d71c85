// The registry tool: argument parsing, values as text and the five commands.
// Each command that changes a hive does so in one update of that hive.
#include "platform/reg_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {
namespace {

constexpr const char* kDone = "La operación se completó correctamente.";
constexpr const char* kNotFound = "No se encontró la clave o el valor del Registro especificado.";
constexpr const char* kDefaultName = "(Predeterminado)";

// A failure that ends the command: printed after "ERROR: ".
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SyntaxError : std::runtime_error {
  SyntaxError() : std::runtime_error("Sintaxis no válida.") {}
};

// Where a command writes and, when it must confirm, asks.
struct Console {
  std::istream& in;
  std::ostream& out;
  bool terminal;  // `in` is a terminal a person answers
};

const char* kUsage =
    "OVREG operación [lista de parámetros]\n"
    "\n"
    "  OVREG QUERY clave [/v valor | /ve] [/s]\n"
    "  OVREG ADD clave [/v valor | /ve] [/t tipo] [/s separador] [/d datos] [/f]\n"
    "  OVREG DELETE clave [/v valor | /ve | /va] [/f]\n"
    "  OVREG IMPORT archivo\n"
    "  OVREG EXPORT clave archivo [/y]\n"
    "\n"
    "  clave  RAÍZ\\subclave; RAÍZ: HKLM, HKCU, HKCR o HKEY_LOCAL_MACHINE,\n"
    "         HKEY_CURRENT_USER, HKEY_CLASSES_ROOT\n"
    "  tipo   REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "         REG_BINARY, REG_NONE (REG_SZ si se omite)\n"
    "  /s     en QUERY, todas las subclaves; en ADD, el separador de REG_MULTI_SZ (\\0 si se omite)\n"
    "  /f     sin confirmación; /y sobrescribe el archivo de EXPORT\n";

// ------------------------------------------------------------ Arguments

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "/v" -> name
  std::set<std::string> flags;                // "/ve", "/f"...

  bool Has(const std::string& s) const { return flags.count(s) || values.count(s); }
  const std::string* Value(const std::string& s) const {
    auto it = values.find(s);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Switches are recognised without case; those in `with_value` take the next
// argument, and an unknown switch counts as an argument (and so fails the count).
Args ParseArgs(const std::vector<std::string>& argv, size_t positional,
               const std::set<std::string>& with_value, const std::set<std::string>& flags) {
  Args args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::string sw = ToLower(a);
    // Anything else is an argument: file paths begin with "/" here.
    if (!with_value.count(sw) && !flags.count(sw)) {
      args.positional.push_back(a);
      continue;
    }
    if (args.Has(sw)) throw SyntaxError();
    if (with_value.count(sw)) {
      if (i + 1 >= argv.size()) throw SyntaxError();
      args.values[sw] = argv[++i];
    } else {
      args.flags.insert(sw);
    }
  }
  if (args.positional.size() != positional) throw SyntaxError();
  if (args.Has("/v") + args.Has("/ve") + args.Has("/va") > 1) throw SyntaxError();
  return args;
}

struct KeyArg {
  RootKey root;
  std::string path;  // below the root
};

KeyArg ParseKey(const std::string& text) {
  try {
    auto [root, path] = SplitRootPath(text);
    return {root, path};
  } catch (const RegistryError&) {
    throw CommandError("Clave no válida.");
  }
}

// The value a command names: /v NAME, or /ve for the default value.
std::optional<std::string> ValueName(const Args& args) {
  if (const std::string* v = args.Value("/v")) return *v;
  if (args.Has("/ve")) return std::string();
  return std::nullopt;
}

bool AskYes(Console& io, const std::string& question) {
  io.out << question << " (Sí/No)? " << std::flush;
  std::string answer;
  if (!std::getline(io.in, answer)) return false;
  answer = ToLower(Trim(answer));
  return answer == "s" || answer == "si" || answer == "sí";
}

// ------------------------------------------------------------ Values as text

std::string TypeName(RegType type) {
  switch (static_cast<uint32_t>(type)) {
    case 0: return "REG_NONE";
    case 1: return "REG_SZ";
    case 2: return "REG_EXPAND_SZ";
    case 3: return "REG_BINARY";
    case 4: return "REG_DWORD";
    case 5: return "REG_DWORD_BIG_ENDIAN";
    case 6: return "REG_LINK";
    case 7: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 9: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case 11: return "REG_QWORD";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "REG_0x%x", static_cast<uint32_t>(type));
  return buf;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

std::string DataText(const RegValue& v) {
  char buf[32];
  switch (v.type) {
    case RegType::kSz:
    case RegType::kExpandSz: return v.text;
    case RegType::kMultiSz: return Join(v.texts, "\\0");
    case RegType::kDword:
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<uint32_t>(v.number));
      return buf;
    case RegType::kQword:
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.number));
      return buf;
    case RegType::kBinary: break;
  }
  return HexText(v.bytes);
}

std::string ValueLine(const std::string& name, const RegValue& v) {
  return "    " + (name.empty() ? std::string(kDefaultName) : name) + "    " + TypeName(v.type) + "    " +
         DataText(v) + "\n";
}

RegType ParseType(const std::string& name) {
  const std::pair<const char*, uint32_t> types[] = {{"REG_SZ", 1},     {"REG_EXPAND_SZ", 2}, {"REG_BINARY", 3},
                                                    {"REG_DWORD", 4},  {"REG_MULTI_SZ", 7},  {"REG_QWORD", 11},
                                                    {"REG_NONE", 0}};
  for (const auto& [n, t] : types)
    if (EqualsNoCase(name, n)) return static_cast<RegType>(t);
  throw CommandError("Tipo de datos no válido: " + name + ".");
}

// Decimal, or hexadecimal after "0x".
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& out) {
  std::string s = Trim(text);
  int base = 10;
  if (StartsWithNoCase(s, "0x")) {
    base = 16;
    s = s.substr(2);
  }
  if (s.empty() || s.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(s.c_str(), &end, base);
  if (errno || *end || s[0] == '-' || s[0] == '+' || n > limit) return false;
  out = n;
  return true;
}

std::vector<uint8_t> ParseBinary(const std::string& text) {
  if (text.size() % 2 != 0) throw CommandError("Datos no válidos para REG_BINARY: se esperan pares de dígitos hexadecimales.");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t b = 0;
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !ParseNumber("0x" + text.substr(i, 2), 0xFF, b))
      throw CommandError("Datos no válidos para REG_BINARY: se esperan pares de dígitos hexadecimales.");
    bytes.push_back(static_cast<uint8_t>(b));
  }
  return bytes;
}

std::vector<std::string> SplitMulti(const std::string& data, const std::string& separator) {
  if (data.empty()) return {};
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = data.find(separator, start);
    parts.push_back(data.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

RegValue MakeValue(RegType type, const std::string& data, const std::string& separator) {
  uint64_t n = 0;
  switch (static_cast<uint32_t>(type)) {
    case 1: return RegValue::String(data);
    case 2: return RegValue::ExpandString(data);
    case 7: return RegValue::MultiString(SplitMulti(data, separator));
    case 4:
      if (!ParseNumber(data.empty() ? "0" : data, 0xFFFFFFFFULL, n))
        throw CommandError("Datos no válidos para REG_DWORD: " + data + ".");
      return RegValue::Dword(static_cast<uint32_t>(n));
    case 11:
      if (!ParseNumber(data.empty() ? "0" : data, UINT64_MAX, n))
        throw CommandError("Datos no válidos para REG_QWORD: " + data + ".");
      return RegValue::Qword(n);
  }
  RegValue v = RegValue::Binary(ParseBinary(data));
  v.type = type;
  return v;
}

// ------------------------------------------------------------ Keys

// The key named by `key` in `top`, with its path as stored (the stored case).
const RegKey* FindKey(const RegKey& top, const KeyArg& key, std::string& shown) {
  const RegKey* k = &top;
  shown = RootKeyName(key.root);
  for (const std::string& part : Split(key.path, '\\')) {
    if (part.empty()) continue;
    if (!(k = k->FindChild(part))) return nullptr;
    shown += "\\" + k->name();
  }
  return k;
}

// ------------------------------------------------------------ Commands

void PrintValues(const RegKey& key, std::string& out) {
  for (const auto& nv : key.values()) out += ValueLine(nv.name, nv.value);
}

void QueryTree(const RegKey& key, const std::string& path, std::string& out) {
  out += path + "\n";
  PrintValues(key, out);
  out += "\n";
  for (const auto& child : key.children()) QueryTree(*child, path + "\\" + child->name(), out);
}

// Every key below `key` holding the value `name`.
int SearchValue(const RegKey& key, const std::string& path, const std::string& name, std::string& out) {
  int found = 0;
  for (const auto& nv : key.values()) {
    if (EqualsNoCase(nv.name, name)) {
      out += path + "\n" + ValueLine(nv.name, nv.value) + "\n";
      found = 1;
    }
  }
  for (const auto& child : key.children()) found += SearchValue(*child, path + "\\" + child->name(), name, out);
  return found;
}

int Query(const std::vector<std::string>& argv, Console& io) {
  Args args = ParseArgs(argv, 1, {"/v"}, {"/ve", "/s"});
  KeyArg key = ParseKey(args.positional[0]);
  RegKey top = Registry(key.root).Snapshot();
  std::string shown;
  const RegKey* k = FindKey(top, key, shown);
  if (!k) throw CommandError(kNotFound);
  std::string out = "\n";
  std::optional<std::string> name = ValueName(args);
  if (name && args.Has("/s")) {
    int found = SearchValue(*k, shown, *name, out);
    if (!found) throw CommandError(kNotFound);
    out += "Fin de la búsqueda: " + std::to_string(found) + " coincidencia(s) encontrada(s).\n";
  } else if (name) {
    auto it = std::find_if(k->values().begin(), k->values().end(),
                           [&](const RegKey::NamedValue& nv) { return EqualsNoCase(nv.name, *name); });
    if (it == k->values().end()) throw CommandError(kNotFound);
    out += shown + "\n" + ValueLine(it->name, it->value) + "\n";
  } else if (args.Has("/s")) {
    QueryTree(*k, shown, out);
  } else {
    out += shown + "\n";
    PrintValues(*k, out);
    out += "\n";
    for (const auto& child : k->children()) out += shown + "\\" + child->name() + "\n";
  }
  io.out << out;
  return 0;
}

int Add(const std::vector<std::string>& argv, Console& io) {
  Args args = ParseArgs(argv, 1, {"/v", "/t", "/d", "/s"}, {"/ve", "/f"});
  KeyArg key = ParseKey(args.positional[0]);
  std::optional<std::string> name = ValueName(args);
  if (!name && (args.Has("/t") || args.Has("/d") || args.Has("/s"))) throw SyntaxError();
  Registry reg(key.root);
  if (!name) {
    reg.CreateKey(key.path);
    io.out << kDone << "\n";
    return 0;
  }
  RegType type = args.Value("/t") ? ParseType(*args.Value("/t")) : RegType::kSz;
  std::string separator = args.Value("/s") ? *args.Value("/s") : "\\0";
  if (separator.empty()) throw SyntaxError();
  RegValue value = MakeValue(type, args.Value("/d") ? *args.Value("/d") : "", separator);
  bool force = args.Has("/f");
  std::string shown_name = name->empty() ? kDefaultName : *name;
  reg.Update([&](RegKey& top) {
    RegKey& k = top.Create(key.path);
    if (k.FindValue(*name) && !force)
      throw CommandError("El valor " + shown_name + " ya existe; use /f para sobrescribirlo.");
    k.SetValue(*name, value);
  });
  io.out << kDone << "\n";
  return 0;
}

int Delete(const std::vector<std::string>& argv, Console& io) {
  Args args = ParseArgs(argv, 1, {"/v"}, {"/ve", "/va", "/f"});
  KeyArg key = ParseKey(args.positional[0]);
  std::optional<std::string> name = ValueName(args);
  Registry reg(key.root);
  if (!reg.KeyExists(key.path) || (name && !reg.Read(key.path, *name))) throw CommandError(kNotFound);
  if (!name && !args.Has("/va") && key.path.empty())
    throw CommandError("No se puede eliminar una clave raíz.");
  if (!args.Has("/f")) {
    if (!io.terminal) throw CommandError("Use /f para eliminar sin confirmación.");
    std::string question = name ? "¿Eliminar el valor del Registro " + (name->empty() ? kDefaultName : *name)
                                : args.Has("/va") ? "¿Eliminar todos los valores de la clave " + args.positional[0]
                                                  : "¿Eliminar permanentemente la clave del Registro " + args.positional[0];
    if (!AskYes(io, question)) {
      io.out << "La operación se canceló.\n";
      return 1;
    }
  }
  bool done = false;
  if (name) done = reg.DeleteValue(key.path, *name);
  else if (args.Has("/va")) {
    reg.Update([&](RegKey& top) {
      if (RegKey* k = top.Find(key.path)) {
        for (const std::string& n : k->ValueNames()) k->RemoveValue(n);
        done = true;
      }
    });
  } else done = reg.DeleteKey(key.path);
  if (!done) throw CommandError(kNotFound);
  io.out << kDone << "\n";
  return 0;
}

std::string ReadWholeFile(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandError("No se puede leer el archivo " + file + ".");
  std::string data;
  char buf[65536];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) data.append(buf, got);
  close(fd);
  if (got < 0) throw CommandError("No se puede leer el archivo " + file + ".");
  return data;
}

void WriteWholeFile(const std::string& file, std::string_view data) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  while (ok && !data.empty()) {
    ssize_t put = write(fd, data.data(), data.size());
    if (put > 0) data.remove_prefix(put);
    else ok = put < 0 && errno == EINTR;
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) throw CommandError("No se puede escribir el archivo " + file + ".");
}

int Import(const std::vector<std::string>& argv, Console& io) {
  Args args = ParseArgs(argv, 1, {}, {});
  const std::string& file = args.positional[0];
  std::vector<RegFileEntry> entries;
  try {
    entries = ParseRegFile(ReadWholeFile(file));
  } catch (const RegistryError& e) {
    throw CommandError("El archivo " + file + " no es válido: " + e.what() + ".");
  }
  // Each root's entries in file order, applied as one update of its hive.
  std::map<RootKey, std::vector<std::pair<std::string, const RegFileEntry*>>> by_root;
  for (const RegFileEntry& e : entries) {
    auto [root, path] = SplitRootPath(e.key);
    by_root[root].emplace_back(path, &e);
  }
  // Every hive must be readable before the first is changed.
  for (const auto& [root, list] : by_root) Registry(root).KeyExists("");
  for (const auto& hive : by_root) {
    const auto& list = hive.second;
    Registry(hive.first).Update([&list](RegKey& top) {
      for (const auto& [path, entry] : list) ApplyRegEntry(top, path, *entry);
    });
  }
  io.out << kDone << "\n";
  return 0;
}

int Export(const std::vector<std::string>& argv, Console& io) {
  Args args = ParseArgs(argv, 2, {}, {"/y"});
  KeyArg key = ParseKey(args.positional[0]);
  const std::string& file = args.positional[1];
  RegKey top = Registry(key.root).Snapshot();
  std::string shown;
  const RegKey* k = FindKey(top, key, shown);
  if (!k) throw CommandError(kNotFound);
  std::string text = FormatRegFile(*k, shown);
  if (!args.Has("/y") && access(file.c_str(), F_OK) == 0) {
    if (!io.terminal) throw CommandError("El archivo " + file + " ya existe; use /y para sobrescribirlo.");
    if (!AskYes(io, "¿Desea sobrescribir el archivo " + file)) {
      io.out << "La operación se canceló.\n";
      return 1;
    }
  }
  WriteWholeFile(file, text);
  io.out << kDone << "\n";
  return 0;
}

int RunCommand(const std::vector<std::string>& argv, Console& io) {
  if (argv.empty()) throw SyntaxError();
  if (argv[0] == "/?" || argv[0] == "-?" || EqualsNoCase(argv[0], "/help")) {
    io.out << kUsage;
    return 0;
  }
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  const std::string& command = argv[0];
  if (EqualsNoCase(command, "query")) return Query(rest, io);
  if (EqualsNoCase(command, "add")) return Add(rest, io);
  if (EqualsNoCase(command, "delete")) return Delete(rest, io);
  if (EqualsNoCase(command, "import")) return Import(rest, io);
  if (EqualsNoCase(command, "export")) return Export(rest, io);
  throw SyntaxError();
}

}  // namespace

int RunRegTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               bool in_is_terminal) {
  Console io{in, out, in_is_terminal};
  try {
    return RunCommand(args, io);
  } catch (const SyntaxError& e) {
    err << "ERROR: " << e.what() << "\nEscriba \"OVREG /?\" para obtener información sobre el uso.\n";
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace orvex
