// The ".reg" text format: parsing (both versions, any encoding regedit
// writes) and formatting (version 5.00, UTF-8, the way regedit lays it out).
#include <cstdio>

#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {
namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// Hex data lines are wrapped before this column, as regedit does.
constexpr size_t kWrapColumn = 76;

[[noreturn]] void Fail(size_t line, const std::string& what) {
  throw RegistryError("línea " + std::to_string(line) + ": " + what);
}

// ---- Decoding the file into lines of UTF-8 ----

std::string DecodeUtf16(std::string_view bytes, bool little_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    unsigned char a = bytes[2 * i], b = bytes[2 * i + 1];
    units[i] = little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  }
  return Utf16ToUtf8(units);
}

std::string DecodeFile(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string text(bytes);
  // The old format was written in the ANSI code page.
  if (text.starts_with(kHeader4) && !IsValidUtf8(text)) return Latin1ToUtf8(text);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines = Split(text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

// ---- Pieces of a value line ----

// Reads a quoted text starting at s[pos] == '"'; leaves pos after the closing quote.
std::string ParseQuoted(std::string_view s, size_t& pos, size_t line) {
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') { ++pos; return out; }
    if (c == '\\') {
      if (++pos >= s.size() || (s[pos] != '\\' && s[pos] != '"')) Fail(line, "secuencia de escape no válida");
      c = s[pos];
    }
    out.push_back(c);
  }
  Fail(line, "falta la comilla de cierre");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole hexadecimal number of 1..max_digits digits.
bool ParseHexNumber(std::string_view s, size_t max_digits, uint64_t& out) {
  if (s.empty() || s.size() > max_digits) return false;
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out * 16 + d;
  }
  return true;
}

std::vector<uint8_t> ParseHexBytes(std::string_view s, size_t line) {
  std::vector<uint8_t> bytes;
  if (Trim(s).empty()) return bytes;
  for (const std::string& item : Split(s, ',')) {
    uint64_t b = 0;
    if (!ParseHexNumber(Trim(item), 2, b)) Fail(line, "datos hexadecimales no válidos");
    bytes.push_back(static_cast<uint8_t>(b));
  }
  return bytes;
}

// Text stored as bytes: UTF-16LE in version 5.00, 8-bit in REGEDIT4.
std::string BytesToText(const std::vector<uint8_t>& bytes, bool legacy, size_t line) {
  if (legacy) {
    std::string s(bytes.begin(), bytes.end());
    return IsValidUtf8(s) ? s : Latin1ToUtf8(s);
  }
  if (bytes.size() % 2 != 0) Fail(line, "texto UTF-16 de longitud impar");
  return DecodeUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
}

std::string DropTerminator(std::string s) {
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::vector<std::string> SplitMulti(std::string s) {
  // Each string ends with a NUL and the list with one more.
  s = DropTerminator(DropTerminator(std::move(s)));
  if (s.empty()) return {};
  return Split(s, '\0');
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t n = 0;
  for (size_t i = bytes.size(); i-- > 0;) n = (n << 8) | bytes[i];
  return n;
}

RegValue HexValue(uint32_t type, std::vector<uint8_t> bytes, bool legacy, size_t line) {
  switch (type) {
    case 1: return RegValue::String(DropTerminator(BytesToText(bytes, legacy, line)));
    case 2: return RegValue::ExpandString(DropTerminator(BytesToText(bytes, legacy, line)));
    case 3: return RegValue::Binary(std::move(bytes));
    case 4:
      if (bytes.size() != 4) Fail(line, "un valor DWORD ocupa 4 bytes");
      return RegValue::Dword(static_cast<uint32_t>(LittleEndian(bytes)));
    case 7: return RegValue::MultiString(SplitMulti(BytesToText(bytes, legacy, line)));
    case 11:
      if (bytes.size() != 8) Fail(line, "un valor QWORD ocupa 8 bytes");
      return RegValue::Qword(LittleEndian(bytes));
    default: {
      // Types we have no accessor for are kept as they came.
      RegValue v = RegValue::Binary(std::move(bytes));
      v.type = static_cast<RegType>(type);
      return v;
    }
  }
}

// The data after "=": a quoted text, dword:, hex:, hex(N): or "-" (delete).
std::optional<RegValue> ParseData(std::string_view data, bool legacy, size_t line) {
  if (data == "-") return std::nullopt;
  if (data.starts_with('"')) {
    size_t pos = 0;
    std::string text = ParseQuoted(data, pos, line);
    if (!Trim(data.substr(pos)).empty()) Fail(line, "texto sobrante después del valor");
    return RegValue::String(std::move(text));
  }
  if (StartsWithNoCase(data, "dword:")) {
    uint64_t n = 0;
    if (!ParseHexNumber(Trim(data.substr(6)), 8, n)) Fail(line, "valor DWORD no válido");
    return RegValue::Dword(static_cast<uint32_t>(n));
  }
  if (StartsWithNoCase(data, "hex")) {
    data.remove_prefix(3);
    uint64_t type = 3;
    if (data.starts_with('(')) {
      size_t close = data.find(')');
      if (close == std::string_view::npos || !ParseHexNumber(data.substr(1, close - 1), 8, type))
        Fail(line, "tipo hexadecimal no válido");
      data.remove_prefix(close + 1);
    }
    if (!data.starts_with(':')) Fail(line, "tipo hexadecimal no válido");
    return HexValue(static_cast<uint32_t>(type), ParseHexBytes(data.substr(1), line), legacy, line);
  }
  Fail(line, "valor no válido");
}

// ---- The parser proper ----

class Parser {
 public:
  explicit Parser(std::string_view bytes) : lines_(SplitLines(DecodeFile(bytes))) {}

  std::vector<RegFileEntry> Run() {
    ReadHeader();
    while (index_ < lines_.size()) {
      size_t line = index_ + 1;
      std::string text = Trim(lines_[index_++]);
      if (text.empty() || text.starts_with(';')) continue;
      if (text.starts_with('[')) KeyLine(text, line);
      else if (text.starts_with('"') || text.starts_with('@')) ValueLine(text, line);
      else Fail(line, "línea no válida");
    }
    return std::move(entries_);
  }

 private:
  void ReadHeader() {
    while (index_ < lines_.size() && Trim(lines_[index_]).empty()) ++index_;
    std::string header = index_ < lines_.size() ? Trim(lines_[index_]) : "";
    if (header == kHeader5) legacy_ = false;
    else if (header == kHeader4) legacy_ = true;
    else Fail(index_ < lines_.size() ? index_ + 1 : 1, "falta la cabecera \"" + std::string(kHeader5) + "\"");
    ++index_;
  }

  void KeyLine(const std::string& text, size_t line) {
    size_t close = text.rfind(']');
    if (close == std::string::npos || close != text.size() - 1) Fail(line, "clave no válida");
    RegFileEntry entry;
    entry.line = static_cast<int>(line);
    std::string_view path = std::string_view(text).substr(1, close - 1);
    if (path.starts_with('-')) {
      entry.delete_key = true;
      path.remove_prefix(1);
    }
    std::string below;
    try {
      below = SplitRootPath(path).second;
    } catch (const RegistryError&) {
      Fail(line, "clave no válida: " + std::string(path));
    }
    if (entry.delete_key && below.empty()) Fail(line, "no se puede eliminar una clave raíz");
    entry.key = std::string(path);
    entries_.push_back(std::move(entry));
  }

  void ValueLine(std::string text, size_t line) {
    if (entries_.empty() || entries_.back().delete_key) Fail(line, "valor fuera de una clave");
    size_t pos = 0;
    std::string name;
    if (text.starts_with('@')) pos = 1;
    else name = ParseQuoted(text, pos, line);
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size() || text[pos] != '=') Fail(line, "falta el signo =");
    std::string data = TrimLeft(std::string_view(text).substr(pos + 1));
    if (StartsWithNoCase(data, "hex")) data = JoinContinuations(std::move(data), line);
    entries_.back().items.push_back({std::move(name), ParseData(data, legacy_, line)});
  }

  // Hex data may go on over several lines, each but the last ending in "\".
  std::string JoinContinuations(std::string data, size_t line) {
    while (!data.empty() && data.back() == '\\') {
      data.pop_back();
      if (index_ >= lines_.size()) Fail(line, "el valor termina en una línea de continuación");
      data += Trim(lines_[index_++]);
    }
    return data;
  }

  std::vector<std::string> lines_;
  size_t index_ = 0;
  bool legacy_ = false;
  std::vector<RegFileEntry> entries_;
};

// ---- Formatting ----

bool HasControl(std::string_view s, bool allow_tab) {
  for (unsigned char c : s)
    if (c < 0x20 && !(allow_tab && c == '\t')) return true;
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string ValueNameText(const std::string& name) {
  if (name.empty()) return "@";
  if (HasControl(name, false)) throw RegistryError("Nombre de valor no válido: " + Quote(name));
  return Quote(name);
}

std::vector<uint8_t> Utf16Bytes(std::string_view s, size_t terminators) {
  std::vector<uint8_t> out;
  for (char16_t u : Utf8ToUtf16(s)) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  out.insert(out.end(), 2 * terminators, 0);
  return out;
}

std::vector<uint8_t> MultiBytes(const std::vector<std::string>& texts) {
  std::vector<uint8_t> out;
  for (const auto& t : texts) {
    std::vector<uint8_t> one = Utf16Bytes(t, 1);
    out.insert(out.end(), one.begin(), one.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<uint8_t> QwordBytes(uint64_t n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return out;
}

// `prefix` is e.g. "\"Name\"=hex(2):"; continuation lines start with two blanks.
std::string HexLine(const std::string& prefix, const std::vector<uint8_t>& bytes) {
  std::string out = prefix;
  size_t column = prefix.size();
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    bool last = i + 1 == bytes.size();
    std::snprintf(piece, sizeof piece, last ? "%02x" : "%02x,", bytes[i]);
    out += piece;
    column += last ? 2 : 3;
    if (!last && column >= kWrapColumn) {
      out += "\\\n  ";
      column = 2;
    }
  }
  return out + "\n";
}

std::string HexTypePrefix(uint32_t type) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "hex(%x):", type);
  return buf;
}

std::string ValueLineText(const std::string& name, const RegValue& v) {
  std::string head = ValueNameText(name) + "=";
  switch (v.type) {
    case RegType::kSz:
      if (!HasControl(v.text, true)) return head + Quote(v.text) + "\n";
      return HexLine(head + "hex(1):", Utf16Bytes(v.text, 1));
    case RegType::kExpandSz: return HexLine(head + "hex(2):", Utf16Bytes(v.text, 1));
    case RegType::kMultiSz: return HexLine(head + "hex(7):", MultiBytes(v.texts));
    case RegType::kQword: return HexLine(head + "hex(b):", QwordBytes(v.number));
    case RegType::kBinary: return HexLine(head + "hex:", v.bytes);
    case RegType::kDword: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<uint32_t>(v.number));
      return head + buf + "\n";
    }
  }
  return HexLine(head + HexTypePrefix(static_cast<uint32_t>(v.type)), v.bytes);
}

void FormatKey(const RegKey& key, const std::string& path, std::string& out) {
  if (HasControl(path, false)) throw RegistryError("Nombre de clave no válido: " + Quote(path));
  out += "[" + path + "]\n";
  for (const auto& nv : key.values()) out += ValueLineText(nv.name, nv.value);
  out += "\n";
  for (const auto& child : key.children()) {
    if (child->name().empty()) throw RegistryError("Nombre de clave vacío bajo " + path);
    FormatKey(*child, path + "\\" + child->name(), out);
  }
}

}  // namespace

std::vector<RegFileEntry> ParseRegFile(std::string_view bytes) { return Parser(bytes).Run(); }

std::string FormatRegFile(const RegKey& key, const std::string& full_path) {
  std::string out = std::string(kHeader5) + "\n\n";
  FormatKey(key, full_path, out);
  return out;
}

std::pair<RootKey, std::string> SplitRootPath(std::string_view full_path) {
  while (full_path.starts_with('\\')) full_path.remove_prefix(1);
  size_t slash = full_path.find('\\');
  std::string_view root = full_path.substr(0, slash);
  std::string rest = slash == std::string_view::npos ? "" : std::string(full_path.substr(slash + 1));
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (EqualsNoCase(root, "HKEY_LOCAL_MACHINE") || EqualsNoCase(root, "HKLM")) return {RootKey::kLocalMachine, rest};
  if (EqualsNoCase(root, "HKEY_CURRENT_USER") || EqualsNoCase(root, "HKCU")) return {RootKey::kCurrentUser, rest};
  if (EqualsNoCase(root, "HKEY_CLASSES_ROOT") || EqualsNoCase(root, "HKCR")) return {RootKey::kClassesRoot, rest};
  throw RegistryError("Clave raíz no válida: " + std::string(root));
}

const char* RootKeyName(RootKey root) {
  switch (root) {
    case RootKey::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case RootKey::kCurrentUser: return "HKEY_CURRENT_USER";
    case RootKey::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

}  // namespace orvex
