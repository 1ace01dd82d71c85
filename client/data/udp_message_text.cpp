#include "client/data/udp_message_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "platform/text.h"

namespace orvex {
namespace {

constexpr std::string_view kClassName = "TUdpMessage";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kPropertyIndent = "  ";
constexpr std::string_view kValueIndent = "    ";
// "#" and at most five decimal digits: a UTF-16 code is at most 65535.
constexpr size_t kMaxCodeDigits = 5;
// Names quoted back in an error are cut to this length.
constexpr size_t kMaxNameInError = 64;

// ---- Writing

bool IsWrittenQuoted(char16_t c) { return c >= 32 && c <= 127 && c != u'\''; }

// One line's worth of a value: quoted runs and "#" codes, no separators.
std::string Pieces(std::u16string_view chars) {
  std::string out;
  bool quoted = false;
  for (char16_t c : chars) {
    if (IsWrittenQuoted(c)) {
      if (!quoted) out += '\'';
      quoted = true;
      out += static_cast<char>(c);
      continue;
    }
    if (quoted) out += '\'';
    quoted = false;
    out += '#';
    out += std::to_string(static_cast<unsigned>(c));
  }
  if (quoted) out += '\'';
  return out;
}

void WriteStringProperty(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  std::u16string chars = Utf8ToUtf16(value);
  out.append(kPropertyIndent).append(name).append(" = ");
  if (chars.size() <= kValueCharsPerLine) {
    out.append(Pieces(chars)).append(kLineEnd);
    return;
  }
  out.append(kLineEnd);
  std::u16string_view rest(chars);
  while (!rest.empty()) {
    size_t count = std::min(rest.size(), kValueCharsPerLine);
    out.append(kValueIndent).append(Pieces(rest.substr(0, count)));
    rest.remove_prefix(count);
    if (!rest.empty()) out.append(" +");
    out.append(kLineEnd);
  }
}

// ---- Reading

enum class TokenKind { kName, kNumber, kString, kEquals, kPlus, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // kName, kNumber
  std::u16string chars;   // kString
  int line = 1;
};

enum class Property { kMessageOwner, kMessage, kMessageText, kHLNumber };
constexpr std::array<std::string_view, 4> kPropertyNames = {"MessageOwner", "Message",
                                                            "MessageText", "HLNumber"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

std::string Shown(std::string_view name) { return std::string(name.substr(0, kMaxNameInError)); }

// A recursive-descent reader over a one-token window.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  TUdpMessage Read() {
    Advance();
    if (!IsWord("object")) Fail(token_.line, "se esperaba \"object\"");
    Advance();
    if (token_.kind != TokenKind::kName) Fail(token_.line, "se esperaba el nombre de la clase");
    if (!EqualsNoCase(token_.text, kClassName)) {
      Fail(token_.line, "clase no admitida: " + Shown(token_.text));
    }
    Advance();
    TUdpMessage message;
    while (!IsWord("end")) ReadProperty(message);
    Advance();
    if (token_.kind != TokenKind::kEnd) Fail(token_.line, "datos sobrantes tras \"end\"");
    return message;
  }

 private:
  [[noreturn]] static void Fail(int line, const std::string& why) {
    throw EUdpMessageText("Mensaje UDP no válido (línea " + std::to_string(line) + "): " + why +
                          ".");
  }

  bool IsWord(std::string_view word) const {
    return token_.kind == TokenKind::kName && EqualsNoCase(token_.text, word);
  }

  void ReadProperty(TUdpMessage& message) {
    if (token_.kind == TokenKind::kEnd) Fail(token_.line, "falta \"end\"");
    if (token_.kind != TokenKind::kName) Fail(token_.line, "se esperaba una propiedad o \"end\"");
    if (IsWord("object") || IsWord("inherited") || IsWord("inline")) {
      Fail(token_.line, "objeto anidado no admitido");
    }
    Property property = FindProperty();
    std::string_view name = kPropertyNames[static_cast<size_t>(property)];
    Advance();
    if (token_.kind != TokenKind::kEquals) {
      Fail(token_.line, "se esperaba \"=\" tras " + Shown(name));
    }
    Advance();
    switch (property) {
      case Property::kMessageOwner:
        message.MessageOwner = ReadString(name);
        break;
      case Property::kMessage:
        message.Message = ReadInteger(name);
        break;
      case Property::kMessageText:
        message.MessageText = ReadString(name);
        break;
      case Property::kHLNumber:
        message.HLNumber = ReadString(name);
        break;
    }
  }

  // The property the current name token names, seen for the first time.
  Property FindProperty() {
    for (size_t i = 0; i < kPropertyNames.size(); ++i) {
      if (!EqualsNoCase(token_.text, kPropertyNames[i])) continue;
      if (seen_[i]) Fail(token_.line, "propiedad repetida: " + std::string(kPropertyNames[i]));
      seen_[i] = true;
      return static_cast<Property>(i);
    }
    Fail(token_.line, "propiedad desconocida: " + Shown(token_.text));
  }

  int32_t ReadInteger(std::string_view name) {
    if (token_.kind != TokenKind::kNumber) {
      Fail(token_.line, "se esperaba un número entero en " + std::string(name));
    }
    int32_t value = 0;
    const char* end = token_.text.data() + token_.text.size();
    auto [stop, error] = std::from_chars(token_.text.data(), end, value);
    if (error != std::errc() || stop != end) {
      Fail(token_.line, "número fuera de rango en " + std::string(name));
    }
    Advance();
    return value;
  }

  // String tokens joined by "+".
  std::string ReadString(std::string_view name) {
    if (token_.kind != TokenKind::kString) {
      Fail(token_.line, "se esperaba una cadena en " + std::string(name));
    }
    std::u16string chars = std::move(token_.chars);
    Advance();
    while (token_.kind == TokenKind::kPlus) {
      Advance();
      if (token_.kind != TokenKind::kString) Fail(token_.line, "se esperaba una cadena tras \"+\"");
      chars += token_.chars;
      Advance();
    }
    return Utf16ToUtf8(chars);
  }

  // ---- Tokens

  void Advance() {
    SkipBlanks();
    token_ = Token();
    token_.line = line_;
    if (pos_ == text_.size()) return;
    char c = text_[pos_];
    size_t start = pos_;
    if (IsNameStart(c)) return LexWord(TokenKind::kName, IsNameChar, start);
    if (IsDigit(c) || (c == '-' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1]))) {
      ++pos_;  // the sign or the first digit
      return LexWord(TokenKind::kNumber, IsDigit, start);
    }
    if (c == '\'' || c == '#') return LexString();
    if (c == '=' || c == '+') {
      token_.kind = c == '=' ? TokenKind::kEquals : TokenKind::kPlus;
      ++pos_;
      return;
    }
    Fail(line_, "carácter no válido (código " +
                    std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c))) + ")");
  }

  void SkipBlanks() {
    for (; pos_ < text_.size() && IsBlank(text_[pos_]); ++pos_) {
      if (text_[pos_] == '\n') ++line_;
    }
  }

  // The token from `start` to the end of the run of characters that `belong`.
  void LexWord(TokenKind kind, bool (*belongs)(char), size_t start) {
    while (pos_ < text_.size() && belongs(text_[pos_])) ++pos_;
    token_.kind = kind;
    token_.text = text_.substr(start, pos_ - start);
  }

  // Quoted runs and "#" codes written without anything between them.
  void LexString() {
    token_.kind = TokenKind::kString;
    while (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '#')) {
      if (text_[pos_] == '\'') {
        LexQuoted();
      } else {
        LexCode();
      }
    }
  }

  void LexQuoted() {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ == text_.size() || text_[pos_] == '\r' || text_[pos_] == '\n') {
        Fail(line_, "cadena sin terminar");
      }
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\'') {
        ++pos_;
        if (pos_ == text_.size() || text_[pos_] != '\'') return;
      } else if (c < 32 || c > 127) {
        Fail(line_, "carácter no válido en una cadena (código " + std::to_string(c) + ")");
      }
      token_.chars += static_cast<char16_t>(c);
      ++pos_;
    }
  }

  void LexCode() {
    ++pos_;  // the "#"
    uint32_t code = 0;
    size_t digits = 0;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      if (++digits > kMaxCodeDigits) break;
      code = code * 10 + static_cast<uint32_t>(text_[pos_] - '0');
      ++pos_;
    }
    if (digits == 0 || digits > kMaxCodeDigits || code > 0xFFFF) {
      Fail(line_, "código de carácter no válido");
    }
    token_.chars += static_cast<char16_t>(code);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  Token token_;
  std::array<bool, kPropertyNames.size()> seen_{};
};

}  // namespace

std::string WriteUdpMessageText(const TUdpMessage& message) {
  std::string out;
  out.append("object ").append(kClassName).append(kLineEnd);
  WriteStringProperty(out, "MessageOwner", message.MessageOwner);
  out.append(kPropertyIndent).append("Message = ").append(std::to_string(message.Message));
  out.append(kLineEnd);
  WriteStringProperty(out, "MessageText", message.MessageText);
  WriteStringProperty(out, "HLNumber", message.HLNumber);
  out.append("end").append(kLineEnd);
  return out;
}

TUdpMessage ReadUdpMessageText(std::string_view text) {
  if (text.size() > kMaxUdpMessageText) throw EUdpMessageText("Mensaje UDP demasiado grande.");
  return Reader(text).Read();
}

}  // namespace orvex
