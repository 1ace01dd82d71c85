#include "platform/data/connection_string.h"

#include "platform/text.h"

namespace orvex {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void Invalid(std::size_t pos) {
  throw ConnectionStringError("Cadena de conexión no válida (posición " + std::to_string(pos + 1) + ")");
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpaces() {
    while (!AtEnd() && IsSpace(s_[i_])) ++i_;
  }

  // Key up to the "=" (a doubled "=" is part of the key); empty when the
  // pair is empty (";" or the end right away).
  std::optional<std::string> Key() {
    SkipSpaces();
    std::size_t start = i_;
    std::string key;
    while (!AtEnd()) {
      char c = s_[i_];
      if (c == ';') {
        if (!Trim(key).empty()) Invalid(start);
        ++i_;
        return std::nullopt;
      }
      if (c == '=') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
          key += '=';
          i_ += 2;
          continue;
        }
        ++i_;
        if (Trim(key).empty()) Invalid(start);
        return Trim(key);
      }
      key += c;
      ++i_;
    }
    if (!Trim(key).empty()) Invalid(start);
    return std::nullopt;
  }

  std::string Value() {
    SkipSpaces();
    if (!AtEnd() && (s_[i_] == '"' || s_[i_] == '\'')) return Quoted();
    std::size_t start = i_;
    while (!AtEnd() && s_[i_] != ';') ++i_;
    std::string value = Trim(s_.substr(start, i_ - start));
    if (!AtEnd()) ++i_;
    return value;
  }

 private:
  std::string Quoted() {
    char quote = s_[i_];
    std::size_t start = i_++;
    std::string value;
    for (;;) {
      if (AtEnd()) Invalid(start);
      char c = s_[i_++];
      if (c != quote) {
        value += c;
        continue;
      }
      if (!AtEnd() && s_[i_] == quote) {
        value += quote;
        ++i_;
        continue;
      }
      break;
    }
    SkipSpaces();
    if (!AtEnd() && s_[i_] != ';') Invalid(i_);
    if (!AtEnd()) ++i_;
    return value;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

ConnectionString ConnectionString::Parse(std::string_view text) {
  ConnectionString cs;
  Parser p(text);
  while (!p.AtEnd()) {
    auto key = p.Key();
    if (!key) continue;
    std::string value = p.Value();
    bool replaced = false;
    for (auto& [k, v] : cs.pairs_) {
      if (EqualsNoCase(k, *key)) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) cs.pairs_.emplace_back(*key, value);
  }
  return cs;
}

std::optional<std::string> ConnectionString::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (EqualsNoCase(k, key)) return v;
  return std::nullopt;
}

std::string ConnectionString::First(std::initializer_list<std::string_view> keys) const {
  for (auto key : keys)
    if (auto v = Get(key)) return *v;
  return {};
}

bool ConnectionString::Integrated() const {
  std::string integrated = First({"Integrated Security"});
  std::string trusted = First({"Trusted_Connection"});
  auto yes = [](const std::string& v) {
    return EqualsNoCase(v, "SSPI") || EqualsNoCase(v, "true") || EqualsNoCase(v, "yes");
  };
  return yes(integrated) || yes(trusted);
}

std::string RedactPassword(std::string_view text) {
  try {
    ConnectionString cs = ConnectionString::Parse(text);
    std::string out;
    for (const auto& [k, v] : cs.Pairs()) {
      bool secret = EqualsNoCase(k, "Password") || EqualsNoCase(k, "PWD");
      std::string value = secret ? "***" : v;
      if (value.find_first_of(";'\"") != std::string::npos)
        value = "\"" + ReplaceAll(value, "\"", "\"\"") + "\"";
      out += ReplaceAll(k, "=", "==") + "=" + value + ";";
    }
    return out;
  } catch (const ConnectionStringError&) {
    return "***";
  }
}

std::string OdbcQuote(std::string_view value) {
  bool plain = value.find_first_of(";{}=") == std::string_view::npos &&
               (value.empty() || (!IsSpace(value.front()) && !IsSpace(value.back())));
  if (plain) return std::string(value);
  return "{" + ReplaceAll(std::string(value), "}", "}}") + "}";
}

}  // namespace orvex
