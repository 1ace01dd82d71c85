#include "common/UTScannerSQL.h"

#include <array>
#include <vector>

#include "platform/text.h"

namespace orvex {

namespace {

std::vector<std::string> SqlKeywords() {
  return {"Select",  "From",     "Where",   "Order",    "By",         "Group",    "Having",
          "Union",   "All",      "Except",  "Intersect", "Minus",     "Plan",     "Join",
          "On",      "Inner",    "Left",    "Right",    "Full",       "Outer",    "Into",
          "For",     "Option",   "Compute", "Insert",   "Update",     "Delete",   "Execute",
          "Go",      "Create",   "Declare", "Alter",    "Close",      "Commit",   "Connect",
          "Disconnect", "Drop",  "Rollback", "Set",     "And",        "Or",       "In",
          "Not",     "Exists",   "Upper",   "Convert",  "Shape",      "Append",   "As",
          "Relate",  "To",       "Parameter", "Sum",    "Avg",        "Min",      "Max",
          "Count",   "Sdev",     "Any",     "Calc",     "Top"};
}

constexpr std::array<std::string_view, 23> kTableHints = {
    "NOLOCK",      "READUNCOMMITTED", "READCOMMITTED",     "READCOMMITTEDLOCK", "REPEATABLEREAD",
    "SERIALIZABLE", "HOLDLOCK",       "UPDLOCK",           "XLOCK",             "ROWLOCK",
    "PAGLOCK",     "TABLOCK",         "TABLOCKX",          "READPAST",          "NOWAIT",
    "NOEXPAND",    "FORCESEEK",       "FORCESCAN",         "SNAPSHOT",          "KEEPIDENTITY",
    "KEEPDEFAULTS", "IGNORE_CONSTRAINTS", "IGNORE_TRIGGERS"};

bool IsBlank(const TToken& t) {
  return t.type == ttSymbol && (t.text == " " || t.text == "\t" || t.text == "\r" || t.text == "\n");
}
bool IsSym(const TToken& t, char c) { return t.type == ttSymbol && t.text.size() == 1 && t.text[0] == c; }
bool IsWord(const TToken& t, std::string_view w) {
  return (t.type == ttIdentifier || t.type == ttKeyword) && EqualsNoCase(t.text, w);
}
bool IsHintName(const TToken& t) {
  if (t.type != ttIdentifier) return false;
  for (auto h : kTableHints)
    if (EqualsNoCase(t.text, h)) return true;
  return false;
}

class HintReader {
 public:
  explicit HintReader(const std::vector<TToken>& t) : t_(t) {}

  std::size_t SkipBlanks(std::size_t i) const {
    while (i < t_.size() && IsBlank(t_[i])) ++i;
    return i;
  }
  // Previous token that is not a blank, or npos.
  std::size_t PrevNonBlank(std::size_t i) const {
    while (i > 0) {
      --i;
      if (!IsBlank(t_[i])) return i;
    }
    return std::string::npos;
  }

  // With `open` at "(", the position of the ")" that closes a list made only
  // of table hints, or npos when the parentheses hold anything else.
  std::size_t HintListEnd(std::size_t open, bool allowIndex) const {
    std::size_t i = open + 1;
    for (;;) {
      i = SkipBlanks(i);
      if (i >= t_.size()) return std::string::npos;
      if (IsHintName(t_[i])) {
        ++i;
      } else if (allowIndex && IsWord(t_[i], "INDEX")) {
        i = IndexHintEnd(i + 1);
        if (i == std::string::npos) return i;
      } else {
        return std::string::npos;
      }
      i = SkipBlanks(i);
      if (i >= t_.size()) return std::string::npos;
      if (IsSym(t_[i], ')')) return i;
      if (!IsSym(t_[i], ',')) return std::string::npos;
      ++i;
    }
  }

 private:
  // After INDEX: "(" names ")" or "=" name; the position after it.
  std::size_t IndexHintEnd(std::size_t i) const {
    i = SkipBlanks(i);
    if (i >= t_.size()) return std::string::npos;
    if (IsSym(t_[i], '=')) {
      i = SkipBlanks(i + 1);
      if (i < t_.size() && (t_[i].type == ttIdentifier || t_[i].type == ttInteger)) return i + 1;
      return std::string::npos;
    }
    if (!IsSym(t_[i], '(')) return std::string::npos;
    for (++i; i < t_.size(); ++i) {
      if (IsSym(t_[i], ')')) return i + 1;
      if (!(IsBlank(t_[i]) || IsSym(t_[i], ',') || t_[i].type == ttIdentifier ||
            t_[i].type == ttInteger))
        return std::string::npos;
    }
    return std::string::npos;
  }

  const std::vector<TToken>& t_;
};

}  // namespace

TScannerSQL::TScannerSQL() : TScanner(SqlKeywords()) {}

TScannerSQL::TScannerSQL(std::string_view text) : TScanner(SqlKeywords()) { Scan(text); }

void TScannerSQL::AfterScan(std::string_view text, std::vector<TToken>& tokens) {
  bool bracketed = false;
  for (auto& t : tokens) {
    if (IsSym(t, '[')) bracketed = true;
    if (IsSym(t, ']')) bracketed = false;
    if (bracketed && t.type == ttKeyword) {
      t.type = ttIdentifier;
      t.text = std::string(text.substr(t.offset, t.text.size()));
    }
  }
}

std::string StripTableHints(std::string_view text) {
  TScannerSQL scanner(text);
  const auto& t = scanner.Tokens();
  HintReader reader(t);
  std::string out;
  std::size_t copied = 0;  // offset in `text` up to which `out` holds it
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::size_t first = std::string::npos, last = std::string::npos;
    if (IsWord(t[i], "WITH")) {
      std::size_t open = reader.SkipBlanks(i + 1);
      if (open < t.size() && IsSym(t[open], '(')) {
        last = reader.HintListEnd(open, true);
        first = i;
      }
    } else if (IsSym(t[i], '(')) {
      // The older form: hints in parentheses right after a table name.
      std::size_t prev = reader.PrevNonBlank(i);
      if (prev != std::string::npos && (t[prev].type == ttIdentifier || IsSym(t[prev], ']'))) {
        last = reader.HintListEnd(i, false);
        first = i;
      }
    }
    if (last == std::string::npos) continue;
    out.append(text.substr(copied, t[first].offset - copied));
    copied = t[last].offset + 1;
    i = last;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvex
