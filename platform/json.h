// A small strict JSON reader for the project's own description files (type
// libraries and their interfaces): UTF-8 only, no duplicate members, bounded
// nesting. Numbers are kept as doubles.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // The member called `name`, or nullptr.
  const Json* Member(std::string_view name) const;
};

struct JsonMember {
  std::string key;
  Json value;
};

// Parses a whole document; throws JsonError with a Spanish detail that names
// the position ("se esperaba un valor (posición 12)").
Json ParseJson(std::string_view text, int max_depth);

}  // namespace orvex
