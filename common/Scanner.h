// Generic tokeniser for command texts. A scanner reads the whole text once
// into a list of tokens; every character of the text belongs to exactly one
// token, so the text can be rebuilt from them. Derived scanners supply the
// keyword list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Token types keep their historical numbers.
enum TTokenType : int {
  ttComment = 0,     // never produced by the SQL scanner
  ttEnd = 1,         // end of text, empty
  ttError = 2,       // a character not accepted, or an unterminated literal
  ttHexadecimal = 3, // "0x" or "$" and hexadecimal digits; text = the digits
  ttIdentifier = 4,  // a letter, then letters, digits and "_"
  ttInteger = 5,     // digits
  ttKeyword = 6,     // an identifier of the keyword list, in upper case
  ttDecimal = 7,     // digits, ".", digits
  ttSymbol = 8,      // one character of the symbol set
  ttText = 9,        // literal without its quotes, doubled quotes kept
};

struct TToken {
  TTokenType type = ttEnd;
  std::string text;
  int line = 1;           // of the first character, from 1
  int column = 1;         // of the first character, from 1
  std::size_t offset = 0; // byte position of the first character in the text
  // How the literal was written: the quote of a text literal ('\'' or '"'),
  // the prefix of a hexadecimal literal ("0x", "0X" or "$"); empty otherwise.
  std::string prefix;
  int data = 0;           // free for the token's users
};

class TScanner {
 public:
  // `keywords` are compared without regard to case.
  explicit TScanner(std::vector<std::string> keywords);
  virtual ~TScanner() = default;

  // Scans `text` into tokens, replacing those of an earlier scan. The last
  // token is always the end token.
  void Scan(std::string_view text);

  std::size_t Count() const { return tokens_.size(); }
  // Token by position; raises std::out_of_range beyond Count().
  const TToken& Token(std::size_t index) const { return tokens_.at(index); }
  const std::vector<TToken>& Tokens() const { return tokens_; }

  bool IsKeyword(std::string_view word) const;
  static bool IsSymbol(char c);

 protected:
  // Lets a derived scanner adjust the tokens of `text` after a scan.
  virtual void AfterScan(std::string_view text, std::vector<TToken>& tokens) {}

 private:
  std::vector<std::string> keywords_;  // upper case, sorted
  std::vector<TToken> tokens_;
};

// The text a token stands for in a rebuilt command: text literals between
// single quotes (every single quote of the value doubled, so a literal never
// turns into live command text), hexadecimal literals with the prefix they
// were written with, everything else as kept.
std::string TokenSource(const TToken& token);

// The value of a text literal: its kept text with the doubled quotes of the
// quote it was written with made single.
std::string LiteralValue(const TToken& token);

// Concatenates the source of every token, in order.
std::string Rebuild(const std::vector<TToken>& tokens);

}  // namespace orvex
