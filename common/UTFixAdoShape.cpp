#include "common/UTFixAdoShape.h"

#include <stdexcept>

#include "common/UTScannerSQL.h"
#include "platform/text.h"

namespace orvex {

namespace {

// Raised inside the rewriting only; Fix turns it into an empty text.
struct ShapeError {};

constexpr std::size_t npos = std::string::npos;
constexpr std::size_t kMaxLevels = 32;

bool IsBlank(const TToken& t) {
  return t.type == ttSymbol && (t.text == " " || t.text == "\t" || t.text == "\r" || t.text == "\n");
}
bool IsSym(const TToken& t, char c) { return t.type == ttSymbol && t.text.size() == 1 && t.text[0] == c; }
bool IsKey(const TToken& t, std::string_view k) { return t.type == ttKeyword && t.text == k; }
bool IsIdent(const TToken& t, std::string_view w) {
  return t.type == ttIdentifier && EqualsNoCase(t.text, w);
}

// Words that may follow a table name without being its alias.
bool EndsTableName(const TToken& t) {
  for (auto w : {"WITH", "CROSS", "NATURAL", "APPLY", "PIVOT", "UNPIVOT", "TABLESAMPLE"})
    if (IsIdent(t, w)) return true;
  return false;
}

}  // namespace

// A RELATE column: its parts and the token range they cover.
struct TFixAdoShape::Column {
  std::vector<std::string> parts;
  std::size_t first = 0;      // first token
  std::size_t lastPart = 0;   // first token of the last part
  std::size_t end = 0;        // after the last token
  std::string Written() const { return Join(parts, "."); }
};

const TToken& TFixAdoShape::At(std::size_t i) const {
  if (i >= tokens_.size()) throw ShapeError{};
  return tokens_[i];
}

void TFixAdoShape::Expect(bool ok) const {
  if (!ok) throw ShapeError{};
}

std::size_t TFixAdoShape::SkipBlanks(std::size_t i) const {
  while (i < tokens_.size() && IsBlank(tokens_[i])) ++i;
  return i;
}

std::string TFixAdoShape::Fix(std::string_view commandText) {
  TScannerSQL scanner(commandText);
  tokens_ = scanner.Tokens();
  stack_.clear();
  tags_.clear();
  replacements_.clear();
  pos_ = SkipBlanks(0);
  if (!IsKey(tokens_[pos_], "SHAPE")) return Rebuild(tokens_);
  try {
    ParseShape(-1);
    pos_ = SkipBlanks(pos_);
    if (IsSym(At(pos_), ';')) pos_ = SkipBlanks(pos_ + 1);
    Expect(At(pos_).type == ttEnd);
    for (const auto& tag : tags_) Expect(tag.relationFinished);
    for (auto& r : replacements_) r.text = ResolvePlaceholders(r.text);
    return RebuildRange(0, tokens_.size());
  } catch (...) {
    return {};
  }
}

void TFixAdoShape::ParseShape(int childTag) {
  // Shapes nest a few levels in practice; a limit keeps the recursion bounded
  // whatever the text.
  Expect(stack_.size() < kMaxLevels);
  pos_ = SkipBlanks(pos_);
  Expect(IsKey(At(pos_), "SHAPE"));
  pos_ = SkipBlanks(pos_ + 1);
  stack_.emplace_back();
  const TItemPila* parent = stack_.size() > 1 ? &stack_[stack_.size() - 2] : nullptr;
  if (IsSym(At(pos_), '{')) {
    ParseCommand(stack_.back(), parent, childTag);
  } else {
    // A shape as the parent command: it has no text of its own to filter with.
    Expect(childTag < 0 && IsSym(At(pos_), '('));
    ++pos_;
    ParseShape(-1);
    pos_ = SkipBlanks(pos_);
    Expect(IsSym(At(pos_), ')'));
    ++pos_;
  }
  pos_ = ReadAlias(pos_);
  pos_ = SkipBlanks(pos_);
  if (IsKey(At(pos_), "APPEND")) {
    Expect(!stack_.back().text.empty());
    ++pos_;
    ParseChildList();
  } else if (IsKey(At(pos_), "COMPUTE")) {
    ++pos_;
    ParseCompute();
  }
  stack_.pop_back();
}

// Reads "{ ... }" at pos_. `own` receives the command's TOP and its text from
// FROM on; for a child command the filter against `parent` is inserted.
void TFixAdoShape::ParseCommand(TItemPila& own, const TItemPila* parent, int childTag) {
  Expect(IsSym(At(pos_), '{'));
  std::size_t i = SkipBlanks(pos_ + 1);
  if (IsKey(At(i), "SELECT")) ReadTop(own, i + 1);
  std::size_t from = npos, end = npos;
  int parens = 0, braces = 0;
  for (;; ++i) {
    const TToken& t = At(i);
    Expect(t.type != ttEnd);
    if (IsSym(t, '[')) {
      // A bracketed name such as [Order Details] holds no keywords.
      while (!IsSym(At(i), ']')) Expect(At(++i).type != ttEnd);
      continue;
    }
    if (IsSym(t, '(')) ++parens;
    if (IsSym(t, ')')) Expect(--parens >= 0);
    if (IsSym(t, '{')) ++braces;
    if (IsSym(t, '}')) {
      if (braces == 0) break;
      --braces;
    }
    if (parens != 0 || braces != 0) continue;
    if (IsKey(t, "FROM") && from == npos) {
      from = i;
      if (childTag >= 0) tags_[childTag].tableName = ReadTableName(i);
    }
    if (childTag < 0 || end != npos) continue;
    if (IsKey(t, "WHERE")) tags_[childTag].noWhere = false;
    if (IsKey(t, "ORDER") || IsKey(t, "GROUP")) end = i;
  }
  std::size_t close = i;
  std::string filterAtClose;
  if (childTag >= 0) {
    Expect(parent != nullptr);
    std::string filter = Filter(tags_[childTag], *parent);
    if (end == npos) filterAtClose = " " + filter;
    replacements_.push_back({end == npos ? close : end, true, std::move(filter)});
  }
  // The recorded text carries the level's own filter, so that its children
  // are narrowed against the narrowed level.
  if (from != npos) own.text = TrimRight(RebuildRange(from, close) + filterAtClose);
  pos_ = close + 1;
}

// After SELECT: [DISTINCT | ALL] TOP n [PERCENT], n possibly in parentheses.
void TFixAdoShape::ReadTop(TItemPila& own, std::size_t i) const {
  i = SkipBlanks(i);
  if (IsIdent(At(i), "DISTINCT") || IsKey(At(i), "ALL")) i = SkipBlanks(i + 1);
  if (!IsKey(At(i), "TOP")) return;
  i = SkipBlanks(i + 1);
  bool paren = IsSym(At(i), '(');
  if (paren) i = SkipBlanks(i + 1);
  if (At(i).type != ttInteger) return;
  own.top = static_cast<int>(StrToIntDef(At(i).text, 0));
  i = SkipBlanks(i + 1);
  if (paren) i = IsSym(At(i), ')') ? SkipBlanks(i + 1) : i;
  own.topPercent = own.top != 0 && IsIdent(At(i), "PERCENT");
}

// One part of a name at i: an identifier or a name in brackets. Returns the
// position after it, or npos.
std::size_t TFixAdoShape::ReadNamePart(std::size_t i, std::string& part) const {
  if (At(i).type == ttIdentifier) {
    part = At(i).text;
    return i + 1;
  }
  if (!IsSym(At(i), '[')) return npos;
  std::size_t j = i + 1;
  while (!IsSym(At(j), ']')) {
    if (At(j).type == ttEnd) return npos;
    ++j;
  }
  part = RebuildRange(i, j + 1);
  return j + 1;
}

// The child's table: the first name after FROM (blanks and parentheses
// skipped; of a qualified name the last part), or the alias that follows it,
// with or without AS.
std::string TFixAdoShape::ReadTableName(std::size_t from) const {
  std::size_t i = from + 1;
  while (IsBlank(At(i)) || IsSym(At(i), '(')) ++i;
  std::string name;
  i = ReadNamePart(i, name);
  if (i == npos) return {};
  while (IsSym(At(i), '.')) {
    std::size_t next = ReadNamePart(i + 1, name);
    if (next == npos) break;
    i = next;
  }
  std::size_t j = SkipBlanks(i);
  bool as = IsKey(At(j), "AS");
  if (as) j = SkipBlanks(j + 1);
  if (!as && EndsTableName(At(j))) return name;
  std::string alias;
  if (ReadNamePart(j, alias) != npos) return alias;
  return name;
}

// Skips an optional "AS alias" at i.
std::size_t TFixAdoShape::ReadAlias(std::size_t i) const {
  std::size_t j = SkipBlanks(i);
  if (!IsKey(At(j), "AS")) return i;
  std::string alias;
  std::size_t after = ReadNamePart(SkipBlanks(j + 1), alias);
  Expect(after != npos);
  return after;
}

void TFixAdoShape::ParseChildList() {
  for (;;) {
    pos_ = SkipBlanks(pos_);
    bool child = IsSym(At(pos_), '{');
    if (IsSym(At(pos_), '(')) {
      std::size_t j = SkipBlanks(pos_ + 1);
      child = IsSym(At(j), '{') || IsKey(At(j), "SHAPE") ||
              (IsSym(At(j), '(') && IsKey(At(SkipBlanks(j + 1)), "SHAPE"));
    }
    if (child)
      ParseChild();
    else
      SkipExpression();
    pos_ = SkipBlanks(pos_);
    if (!IsSym(At(pos_), ',')) return;
    ++pos_;
  }
}

// "(" child command [AS alias] RELATE pairs ")" [AS alias]; the child command
// is "{...}" or a nested shape, itself possibly in parentheses.
void TFixAdoShape::ParseChild() {
  bool paren = IsSym(At(pos_), '(');
  if (paren) pos_ = SkipBlanks(pos_ + 1);
  int n = static_cast<int>(tags_.size());
  tags_.push_back({});
  tags_.back().number = n;
  if (IsSym(At(pos_), '{')) {
    TItemPila unused;
    ParseCommand(unused, &stack_.back(), n);
  } else if (IsKey(At(pos_), "SHAPE")) {
    ParseShape(n);
  } else {
    Expect(IsSym(At(pos_), '('));
    ++pos_;
    ParseShape(n);
    pos_ = SkipBlanks(pos_);
    Expect(IsSym(At(pos_), ')'));
    ++pos_;
  }
  pos_ = SkipBlanks(ReadAlias(pos_));
  Expect(IsKey(At(pos_), "RELATE"));
  ++pos_;
  ParseRelations(tags_[n]);
  pos_ = SkipBlanks(ReadAlias(pos_));
  if (paren) {
    Expect(IsSym(At(pos_), ')'));
    pos_ = ReadAlias(pos_ + 1);
  }
}

// A COMPUTE level has no child command to filter: its relation, if any, is
// read like that of a child (so its columns lose their qualifiers too).
void TFixAdoShape::ParseCompute() {
  int parens = 0;
  for (;; ++pos_) {
    const TToken& t = At(pos_);
    if (t.type == ttEnd) return;
    if (IsSym(t, '(')) ++parens;
    if (IsSym(t, ')') && --parens < 0) return;
    if (parens == 0 && IsKey(t, "RELATE")) {
      ++pos_;
      TTagNumeroReemplazo unnumbered;
      ParseRelations(unnumbered);
      --pos_;
    }
  }
}

// A column at i: name parts separated by "."; the position after it.
std::size_t TFixAdoShape::ReadColumn(std::size_t i, Column& column) const {
  i = SkipBlanks(i);
  column.first = i;
  for (;;) {
    column.lastPart = i;
    std::string part;
    i = ReadNamePart(i, part);
    Expect(i != npos);
    column.parts.push_back(part);
    if (!IsSym(At(i), '.')) break;
    ++i;
  }
  column.end = i;
  return i;
}

// parent TO child {, parent TO child}: builds P, CP and R of the tag and
// strips the qualifiers of both columns from the command.
void TFixAdoShape::ParseRelations(TTagNumeroReemplazo& tag) {
  std::vector<Column> strip;
  for (;;) {
    Column parent;
    pos_ = SkipBlanks(ReadColumn(pos_, parent));
    Expect(IsKey(At(pos_), "TO"));
    pos_ = SkipBlanks(pos_ + 1);
    const std::string& last = parent.parts.back();
    auto add = [](std::string& list, const std::string& sep, const std::string& item) {
      list += (list.empty() ? "" : sep) + item;
    };
    add(tag.parentColumns, ",", parent.Written());
    add(tag.outerColumns, ",", "TRICK." + last);
    strip.push_back(parent);
    if (IsKey(At(pos_), "PARAMETER")) {
      // A parameterised child is already narrowed by its parameter.
      pos_ = SkipBlanks(pos_ + 1);
      Expect(At(pos_).type == ttInteger);
      ++pos_;
    } else {
      Column child;
      pos_ = ReadColumn(pos_, child);
      std::string target = child.Written();
      if (child.parts.size() == 1 && !tag.tableName.empty()) target = tag.tableName + "." + target;
      add(tag.relation, " AND ", "TRICK." + last + "=" + target);
      strip.push_back(child);
    }
    std::size_t next = SkipBlanks(pos_);
    if (!IsSym(At(next), ',')) break;
    pos_ = next + 1;
  }
  if (tag.relation.empty()) tag.relation = "1=1";
  for (const auto& c : strip)
    for (std::size_t i = c.first; i < c.lastPart; ++i) replacements_.push_back({i, false, ""});
  tag.relationFinished = true;
}

// Skips an item of the APPEND list that is not a child command (an aggregate,
// a calculated column): up to "," or ")" at its own depth, or the end.
void TFixAdoShape::SkipExpression() {
  int parens = 0;
  for (;; ++pos_) {
    const TToken& t = At(pos_);
    if (t.type == ttEnd) return;
    if (IsSym(t, '(')) ++parens;
    if (IsSym(t, ')') && --parens < 0) return;
    if (parens == 0 && IsSym(t, ',')) return;
  }
}

std::string TFixAdoShape::Filter(const TTagNumeroReemplazo& tag, const TItemPila& parent) const {
  std::string n = std::to_string(tag.number);
  std::string top = parent.top == 0 ? "TOP 100 PERCENT"
                                    : "TOP " + std::to_string(parent.top) +
                                          (parent.topPercent ? " PERCENT" : "");
  return std::string(tag.noWhere ? "WHERE " : "AND ") + "EXISTS (Select <<%" + n + "CP%>> FROM (SELECT " +
         top + " <<%" + n + "P%>> " + parent.text + ")TRICK " + "WHERE <<%" + n + "R%>>)";
}

// The source of tokens [from, to) with the replacements applied.
std::string TFixAdoShape::RebuildRange(std::size_t from, std::size_t to) const {
  std::vector<std::string> pieces;
  pieces.reserve(to - from);
  std::vector<std::string> before(to - from);
  for (std::size_t i = from; i < to; ++i) pieces.push_back(TokenSource(tokens_[i]));
  for (const auto& r : replacements_) {
    if (r.position < from || r.position >= to) continue;
    if (r.insertBefore)
      before[r.position - from] += " " + r.text + " ";
    else
      pieces[r.position - from] = r.text;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += before[i] + pieces[i];
  return out;
}

std::string TFixAdoShape::ResolvePlaceholders(std::string text) const {
  for (const auto& tag : tags_) {
    std::string n = std::to_string(tag.number);
    text = ReplaceAll(text, "<<%" + n + "CP%>>", tag.outerColumns);
    text = ReplaceAll(text, "<<%" + n + "P%>>", tag.parentColumns);
    text = ReplaceAll(text, "<<%" + n + "R%>>", tag.relation);
  }
  return text;
}

std::string ForceOrder(std::string_view commandText) {
  TScannerSQL scanner(commandText);
  std::string out;
  std::size_t copied = 0;
  for (const auto& t : scanner.Tokens()) {
    if (!IsSym(t, '}')) continue;
    out.append(commandText.substr(copied, t.offset - copied));
    out += " Option(Force ORDER) }";
    copied = t.offset + 1;
  }
  out.append(commandText.substr(copied));
  return out;
}

}  // namespace orvex
