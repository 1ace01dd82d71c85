#include "common/Scanner.h"

#include <algorithm>

#include "platform/text.h"

namespace orvex {

namespace {

constexpr std::string_view kSymbols = " /:!%#$()*+,.-;<=>@[]^{}\t\n\r";

bool IsLetter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes of multi-byte UTF-8 characters count as letters, so names such as
  // AÑO stay one identifier.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || u >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Reads one token at a time from a text, keeping line and column.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  std::size_t Pos() const { return pos_; }
  int Line() const { return line_; }
  int Column() const { return column_; }
  void Advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }
  std::string_view Since(std::size_t start) const { return text_.substr(start, pos_ - start); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

void ReadWord(Reader& r) {
  while (!r.AtEnd() && (IsLetter(r.Peek()) || IsDigit(r.Peek()) || r.Peek() == '_')) r.Advance();
}

// Hexadecimal digits after a prefix already read; a letter right after them
// turns the whole token into an error.
void ReadHex(Reader& r, TToken& t, std::size_t start, std::string prefix) {
  std::size_t digits = r.Pos();
  while (!r.AtEnd() && IsHexDigit(r.Peek())) r.Advance();
  if (!r.AtEnd() && IsLetter(r.Peek())) {
    r.Advance();
    t.type = ttError;
    t.text = std::string(r.Since(start));
    return;
  }
  t.type = ttHexadecimal;
  t.text = std::string(r.Since(digits));
  t.prefix = std::move(prefix);
}

void ReadNumber(Reader& r, TToken& t, std::size_t start) {
  while (!r.AtEnd() && IsDigit(r.Peek())) r.Advance();
  t.type = ttInteger;
  if (r.Peek() == '.' && IsDigit(r.Peek(1))) {
    r.Advance();
    while (!r.AtEnd() && IsDigit(r.Peek())) r.Advance();
    t.type = ttDecimal;
  }
  t.text = std::string(r.Since(start));
}

// A literal up to its closing quote; a doubled quote stands for one quote.
void ReadLiteral(Reader& r, TToken& t, std::size_t start) {
  char quote = r.Peek();
  r.Advance();
  std::size_t body = r.Pos();
  while (!r.AtEnd()) {
    if (r.Peek() == quote) {
      if (r.Peek(1) == quote) {
        r.Advance();
        r.Advance();
        continue;
      }
      t.type = ttText;
      t.text = std::string(r.Since(body));
      t.prefix = std::string(1, quote);
      r.Advance();
      return;
    }
    r.Advance();
  }
  t.type = ttError;
  t.text = std::string(r.Since(start));
}

}  // namespace

TScanner::TScanner(std::vector<std::string> keywords) {
  for (auto& k : keywords) keywords_.push_back(ToUpper(k));
  std::sort(keywords_.begin(), keywords_.end());
}

bool TScanner::IsSymbol(char c) { return c != '\0' && kSymbols.find(c) != std::string_view::npos; }

bool TScanner::IsKeyword(std::string_view word) const {
  return std::binary_search(keywords_.begin(), keywords_.end(), ToUpper(word));
}

void TScanner::Scan(std::string_view text) {
  tokens_.clear();
  Reader r(text);
  while (!r.AtEnd()) {
    TToken t;
    t.line = r.Line();
    t.column = r.Column();
    t.offset = r.Pos();
    std::size_t start = r.Pos();
    char c = r.Peek();
    if (IsLetter(c)) {
      ReadWord(r);
      t.text = std::string(r.Since(start));
      t.type = IsKeyword(t.text) ? ttKeyword : ttIdentifier;
      if (t.type == ttKeyword) t.text = ToUpper(t.text);
    } else if (c == '0' && r.Peek(1) == 'x') {
      r.Advance();
      r.Advance();
      ReadHex(r, t, start, "0x");
    } else if (IsDigit(c)) {
      ReadNumber(r, t, start);
    } else if (c == '$' && IsHexDigit(r.Peek(1))) {
      r.Advance();
      ReadHex(r, t, start, "$");
    } else if (c == '\'' || c == '"') {
      ReadLiteral(r, t, start);
    } else if (IsSymbol(c)) {
      r.Advance();
      t.type = ttSymbol;
      t.text = std::string(1, c);
    } else {
      r.Advance();
      t.type = ttError;
      t.text = std::string(r.Since(start));
    }
    tokens_.push_back(std::move(t));
  }
  TToken end;
  end.type = ttEnd;
  end.line = r.Line();
  end.column = r.Column();
  end.offset = r.Pos();
  tokens_.push_back(std::move(end));
  AfterScan(text, tokens_);
}

std::string LiteralValue(const TToken& token) {
  if (token.prefix.empty()) return token.text;
  std::string quote = token.prefix;
  return ReplaceAll(token.text, quote + quote, quote);
}

std::string TokenSource(const TToken& token) {
  switch (token.type) {
    case ttText:
      return "'" + ReplaceAll(LiteralValue(token), "'", "''") + "'";
    case ttHexadecimal:
      return (token.prefix.empty() ? std::string("0x") : token.prefix) + token.text;
    case ttEnd:
      return {};
    default:
      return token.text;
  }
}

std::string Rebuild(const std::vector<TToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += TokenSource(t);
  return out;
}

}  // namespace orvex
