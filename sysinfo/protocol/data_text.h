// The texts that cross the information protocol, as the service writes them
// and the client programs read them.
//
// Data text: lines "name=value", each ended by CRLF (readers accept LF too).
// Names are compared without regard to case; a line without "=" or with an
// empty name is no line. Error text: the single line "SysInfoException="
// followed by the message; a text is an error when it holds that name.
//
// Typed input (what the Set operations carry): lines "name=value" whose
// value may carry one type tag, "<S>" string (also when there is none),
// "<N>" integer, "<B>" boolean or "<Y>" binary as hexadecimal text. The
// tags are looked for in that order, "<S>", "<B>", "<N>", "<Y>", and every
// occurrence of the first one found is removed; any other tag stays in the
// text.
//
// Values that are comma-separated lists (an export option's value) quote an
// item holding a blank, a control character, a comma or a double quote in
// double quotes, inner quotes doubled.
//
// Nothing here is shared between threads: a DataText belongs to its user.
#pragma once

#include <cstdint>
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

// A data text as a list of lines in order, looked up by name without regard
// to case. Each line keeps a hash of its folded name, so a look-up compares
// numbers and folds no name but the one asked for: answers are built by
// looking up every name they add.
class DataText {
 public:
  DataText() = default;
  // The lines of `text`, read as Merge reads them.
  explicit DataText(std::string_view text) { Merge(text); }

  // The value of the first line named `name`; empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Sets the first line named `name` in place; an empty value removes that
  // line. A name not yet present is appended, with an empty value too.
  void Set(std::string_view name, std::string_view value);
  // Every line of a data text: a name already present gets the line's value
  // (an empty one too), a new name is appended; so later lines replace
  // earlier ones.
  void Merge(std::string_view text);
  void Clear();

  bool Empty() const { return lines_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Lines() const { return lines_; }
  // Every line as "name=value" + CRLF.
  std::string Text() const;

 private:
  // The position of the first line named `name`, or npos.
  size_t Find(std::string_view name) const;
  void Append(std::string_view name, std::string_view value);
  void Erase(size_t at);

  std::vector<std::pair<std::string, std::string>> lines_;
  // The hash of each line's name folded to upper case, in line order.
  std::vector<uint64_t> hashes_;
};

// Calls `line(name, value)` for every line of a data text, in order.
template <typename F>
void ForEachDataLine(std::string_view text, F&& line);

// The lines of a data text as (name, value), split at the first "=", in
// order, duplicates kept (a reader takes the first of a name).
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

// Quotes `item` as an item of a comma-separated list when it needs it;
// otherwise returns it unchanged.
std::string QuoteListItem(std::string_view item);
// The inverse: an item in double quotes loses them and its doubled quotes.
std::string UnquoteListItem(std::string_view item);
// The items of a comma-separated list; an item (or part of one) in double
// quotes keeps its commas and blanks, doubled quotes read as one; items not
// quoted are trimmed, and empty items are left out.
std::vector<std::string> SplitListItems(std::string_view list);

// ------------------------------------------------------------------------

template <typename F>
void ForEachDataLine(std::string_view text, F&& line) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view one = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    size_t eq = one.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    line(one.substr(0, eq), one.substr(eq + 1));
  }
}

}  // namespace orvex
