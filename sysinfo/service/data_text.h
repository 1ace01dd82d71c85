// The texts the information store answers with and reads.
//
// Data text: lines "name=value", each ended by CRLF. Names are compared
// without regard to case. Error text: the single line "SysInfoException="
// followed by the message.
//
// Typed input (what the Set operations receive): lines "name=value" whose
// value may carry one type tag, "<S>" string (also when there is none),
// "<N>" integer, "<B>" boolean or "<Y>" binary as hexadecimal text. The
// tags are looked for in that order, "<S>", "<B>", "<N>", "<Y>", and every
// occurrence of the first one found is removed; any other tag stays in the
// text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

inline constexpr std::string_view kSysInfoException = "SysInfoException";
inline constexpr std::string_view kCrLf = "\r\n";

// "SysInfoException=" + message + CRLF; line breaks inside the message
// become blanks so that the text stays one line.
std::string SysInfoErrorText(std::string_view message);
// Whether `text` is an error text (holds the name "SysInfoException").
bool IsSysInfoError(std::string_view text);

// An answer being built: its lines in order.
class DataText {
 public:
  // Sets the first line named `name` (without regard to case) to `value` in
  // place; an empty value removes that line. A name not yet present is
  // appended, with an empty value too.
  void Set(std::string_view name, std::string_view value);
  bool Has(std::string_view name) const;
  // The value of the first line of that name; empty when there is none.
  std::string Get(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }
  // Every line as "name=value" + CRLF.
  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// The lines of a data text as (name, value), split at the first "=", in
// order; LF or CRLF line ends; lines without "=" and empty lines skipped.
std::vector<std::pair<std::string, std::string>> ParseDataText(std::string_view text);

enum class SysInfoTag { kString, kBoolean, kInteger, kBinary };

struct TypedValue {
  std::string value;  // without its tag
  SysInfoTag tag = SysInfoTag::kString;
};

// Finds the value's tag and removes it (rules above).
TypedValue ParseTypedValue(std::string_view value);

struct TypedLine {
  std::string name;
  TypedValue typed;
};

// The lines of a typed input, tags removed.
std::vector<TypedLine> ParseTypedInput(std::string_view text);

// "True" or "False".
std::string BoolText(bool value);

// A boolean as the tags carry it: "True"/"False" without regard to case, or
// a whole integer (not 0 is true); false when the text is neither.
bool ParseBoolText(std::string_view text, bool& value);

// Quotes `item` as an item of a comma-separated list when it holds a blank,
// a control character, a comma or a double quote (doubling inner quotes);
// otherwise returns it unchanged.
std::string QuoteListItem(std::string_view item);
// The inverse: an item in double quotes loses them and its doubled quotes.
std::string UnquoteListItem(std::string_view item);

}  // namespace orvex
