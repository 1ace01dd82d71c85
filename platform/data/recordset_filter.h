// Filter and find expressions of recordsets.
//
//   expression  := term { OR term }
//   term        := factor { AND factor }          (AND binds tighter than OR)
//   factor      := "(" expression ")" | comparison
//   comparison  := field operator value
//   field       := name | "[" any text but "]" "]"
//   operator    := "=" | "<>" | "<" | ">" | "<=" | ">=" | LIKE
//   value       := 'text' (a quote inside is written '') | number (12, -3,
//                  1.5, 2e3) | #date# | {GUID} | TRUE | FALSE | NULL
//
// Keywords and field names are matched without regard to case. The value is
// converted to the field's type once, when the expression is parsed: a
// number against a text field compares as text, a quoted text against a
// number or date field is read as a number or date (dates as "dd/mm/yyyy"
// or "yyyy-mm-dd", with an optional time, also between # signs). Texts
// compare without regard to case. LIKE takes a quoted pattern in which "%"
// and "*" stand for any run of characters ("_" is an ordinary character)
// and matches the field's value as text. NULL goes only with "=" (the value
// is Null) and "<>" (it is not); any other comparison with a Null value is
// false. An empty or blank expression lets every row through.
//
// Parentheses nest at most 64 deep. A find criterion is a single comparison
// of the same form.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/recordset.h"
#include "platform/data/variant.h"

namespace orvex {

// `text` as a text value of the language: between single quotes, a quote
// inside doubled, so that no text can change what a filter or find says.
std::string QuotedCriterionText(std::string_view text);

class FilterExpression {
 public:
  // Parses a filter; throws RecordsetError
  // "Filtro no válido \"<text>\": <detail>".
  static FilterExpression Parse(std::string_view text, const std::vector<FieldInfo>& fields);
  // Parses a find criterion (one comparison); throws RecordsetError
  // "Criterio de búsqueda no válido \"<text>\": <detail>".
  static FilterExpression ParseCriterion(std::string_view text, const std::vector<FieldInfo>& fields);

  // True when the expression lets every row through.
  bool Empty() const { return root_ < 0; }
  // Whether `row` (one value per field, in field order) passes.
  bool Matches(std::span<const Variant> row) const;

  enum class Op { kEq, kNe, kLt, kGt, kLe, kGe, kLike };
  struct Node {
    enum class Kind { kCompare, kAnd, kOr } kind = Kind::kCompare;
    size_t field = 0;
    Op op = Op::kEq;
    bool null_value = false;
    Variant value;            // converted to the field's type
    std::u16string pattern;   // LIKE: folded pattern
    std::vector<int> children;  // kAnd, kOr: the terms, in order
  };

 private:
  friend class FilterParser;
  bool Eval(int node, std::span<const Variant> row) const;
  bool Compare(const Node& node, const Variant& value) const;

  std::vector<Node> nodes_;
  int root_ = -1;
};

}  // namespace orvex
