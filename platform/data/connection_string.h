// OLE DB connection strings ("Provider=SQLOLEDB.1;Password=...;User ID=...;
// Initial Catalog=...;Data Source=...") as the system builds and stores
// them, and the ODBC connection strings made from them.
//
// Rules: pairs of key "=" value separated by ";"; keys are trimmed and
// compared without case ("==" inside a key stands for "="); a value is
// trimmed, or enclosed in double or single quotes, inside which the quote
// doubled stands for itself and ";" is plain text; empty pairs are skipped;
// a later pair with the same key replaces the earlier one.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

class ConnectionStringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConnectionString {
 public:
  // Throws ConnectionStringError "Cadena de conexión no válida (posición N)"
  // for a pair without "=", an unterminated quote or text after a closing
  // quote. The message never quotes the text, which may hold a password.
  static ConnectionString Parse(std::string_view text);

  // The value of `key` (without case), or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  // The value of the first of `keys` present, or "".
  std::string First(std::initializer_list<std::string_view> keys) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  // Pairs in order of first appearance, keys as written.
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

  // Well-known parts under their usual synonyms.
  std::string DataSource() const { return First({"Data Source", "Server", "Address", "Addr"}); }
  std::string Catalog() const { return First({"Initial Catalog", "Database"}); }
  std::string UserId() const { return First({"User ID", "UID", "User"}); }
  std::string Password() const { return First({"Password", "PWD"}); }
  // Integrated Security=SSPI (or true/yes), or Trusted_Connection=yes.
  bool Integrated() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// `text` with the value of every password key replaced by "***", for logs
// and messages; a text that does not parse gives "***" whole.
std::string RedactPassword(std::string_view text);

// A value as an ODBC connection string writes it: in braces (a "}" doubled)
// when it holds ";", braces, "=" or blanks at its ends.
std::string OdbcQuote(std::string_view value);

}  // namespace orvex
