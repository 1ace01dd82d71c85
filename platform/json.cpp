#include "platform/json.h"

#include <cstdlib>
#include <utility>

#include "platform/text.h"

namespace orvex {

const Json* Json::Member(std::string_view name) const {
  for (const JsonMember& member : members) {
    if (member.key == name) return &member.value;
  }
  return nullptr;
}

namespace {

class JsonReader {
 public:
  JsonReader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  Json ReadDocument() {
    if (!IsValidUtf8(s_)) throw JsonError("el texto no es UTF-8 válido");
    SkipBlanks();
    Json value = ReadValue(0);
    SkipBlanks();
    if (pos_ != s_.size()) Fail("texto sobrante tras el documento");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw JsonError(what + " (posición " + std::to_string(pos_) + ")");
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
    if (depth > max_depth_) Fail("anidamiento excesivo");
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
  int max_depth_;
  size_t pos_ = 0;
};


}  // namespace

Json ParseJson(std::string_view text, int max_depth) {
  return JsonReader(text, max_depth).ReadDocument();
}

}  // namespace orvex
