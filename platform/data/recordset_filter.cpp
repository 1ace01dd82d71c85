#include "platform/data/recordset_filter.h"

#include "platform/text.h"

namespace orvex {

std::string QuotedCriterionText(std::string_view text) {
  return "'" + ReplaceAll(std::string(text), "'", "''") + "'";
}

namespace {

char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  return c;
}

std::u16string FoldText(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = Fold(c);
  return out;
}

bool IsWildcard(char16_t c) { return c == u'%' || c == u'*'; }

// Wildcard match of a folded pattern against a text, without case.
bool LikeMatch(std::u16string_view pattern, std::u16string_view text) {
  size_t p = 0, t = 0, star = std::u16string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && IsWildcard(pattern[p])) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == Fold(text[t])) {
      ++p;
      ++t;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && IsWildcard(pattern[p])) ++p;
  return p == pattern.size();
}

enum class TokenKind { kEnd, kName, kText, kNumber, kDate, kGuid, kOp, kOpen, kClose };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // name, literal body or operator
};

bool IsNameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || c == '.' || u >= 0x80;
}

}  // namespace

// Recursive-descent parser over a small tokenizer.
class FilterParser {
 public:
  FilterParser(std::string_view text, const std::vector<FieldInfo>& fields, bool criterion)
      : text_(text), fields_(fields), criterion_(criterion) {}

  FilterExpression Run() {
    Advance();
    if (token_.kind != TokenKind::kEnd) {
      result_.root_ = criterion_ ? ParseComparison() : ParseOr();
      if (token_.kind != TokenKind::kEnd) {
        if (criterion_ && token_.kind == TokenKind::kName &&
            (EqualsNoCase(token_.text, "AND") || EqualsNoCase(token_.text, "OR"))) {
          Fail("el criterio admite una sola comparación");
        }
        Fail("texto sobrante: " + std::string(text_.substr(token_start_)));
      }
    }
    return std::move(result_);
  }

 private:
  [[noreturn]] void Fail(const std::string& detail) {
    std::string what = criterion_ ? "Criterio de búsqueda no válido \"" : "Filtro no válido \"";
    throw RecordsetError(what + std::string(text_) + "\": " + detail);
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') ++pos_;
  }

  // Reads up to `close`; with `doubled`, two closers in a row stand for one.
  std::string ReadDelimited(char close, bool doubled, const char* missing) {
    std::string body;
    ++pos_;
    while (true) {
      if (pos_ >= text_.size()) Fail(missing);
      char c = text_[pos_++];
      if (c == close) {
        if (doubled && pos_ < text_.size() && text_[pos_] == close) {
          body += c;
          ++pos_;
          continue;
        }
        return body;
      }
      body += c;
    }
  }

  void Advance() {
    SkipBlanks();
    token_start_ = pos_;
    token_ = Token();
    if (pos_ >= text_.size()) return;
    char c = text_[pos_];
    if (c == '(' || c == ')') {
      token_.kind = c == '(' ? TokenKind::kOpen : TokenKind::kClose;
      ++pos_;
    } else if (c == '\'') {
      token_.kind = TokenKind::kText;
      token_.text = ReadDelimited('\'', true, "falta la comilla de cierre");
    } else if (c == '#') {
      token_.kind = TokenKind::kDate;
      token_.text = ReadDelimited('#', false, "falta el carácter # de cierre");
    } else if (c == '[') {
      token_.kind = TokenKind::kName;
      token_.text = ReadDelimited(']', false, "falta el corchete de cierre");
    } else if (c == '{') {
      token_.kind = TokenKind::kGuid;
      token_.text = "{" + ReadDelimited('}', false, "falta la llave de cierre") + "}";
    } else if (c == '<' || c == '>' || c == '=') {
      token_.kind = TokenKind::kOp;
      token_.text = c;
      ++pos_;
      if (pos_ < text_.size() && c != '=' && (text_[pos_] == '=' || (c == '<' && text_[pos_] == '>'))) {
        token_.text += text_[pos_++];
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      ReadNumber();
    } else if (IsNameChar(c)) {
      token_.kind = TokenKind::kName;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) token_.text += text_[pos_++];
    } else {
      Fail(std::string("carácter inesperado: ") + c);
    }
  }

  void ReadNumber() {
    token_.kind = TokenKind::kNumber;
    size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      bool exponent_sign = (c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && !exponent_sign) break;
      ++pos_;
    }
    token_.text = std::string(text_.substr(start, pos_ - start));
  }

  int Add(FilterExpression::Node node) {
    result_.nodes_.push_back(std::move(node));
    return static_cast<int>(result_.nodes_.size() - 1);
  }

  int ParseOr() { return ParseChain(FilterExpression::Node::Kind::kOr, "OR"); }
  int ParseAnd() { return ParseChain(FilterExpression::Node::Kind::kAnd, "AND"); }

  // Terms joined by one keyword become one node with every term as a child,
  // so that long chains need no deep recursion.
  int ParseChain(FilterExpression::Node::Kind kind, const char* keyword) {
    FilterExpression::Node node;
    node.kind = kind;
    node.children.push_back(kind == FilterExpression::Node::Kind::kOr ? ParseAnd() : ParseFactor());
    while (token_.kind == TokenKind::kName && EqualsNoCase(token_.text, keyword)) {
      Advance();
      node.children.push_back(kind == FilterExpression::Node::Kind::kOr ? ParseAnd() : ParseFactor());
    }
    if (node.children.size() == 1) return node.children[0];
    return Add(std::move(node));
  }

  int ParseFactor() {
    if (token_.kind != TokenKind::kOpen) return ParseComparison();
    if (++depth_ > kMaxDepth) Fail("demasiados paréntesis anidados");
    Advance();
    int inner = ParseOr();
    if (token_.kind != TokenKind::kClose) Fail("falta el paréntesis de cierre");
    Advance();
    --depth_;
    return inner;
  }

  int ParseComparison() {
    if (token_.kind != TokenKind::kName) Fail("se esperaba el nombre de un campo");
    FilterExpression::Node node;
    node.field = FieldOf(token_.text);
    Advance();
    node.op = ParseOperator();
    Advance();
    ParseValue(node);
    Advance();
    return Add(std::move(node));
  }

  size_t FieldOf(const std::string& name) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (EqualsNoCase(fields_[i].name, name)) return i;
    }
    Fail("no existe el campo (" + name + ")");
  }

  FilterExpression::Op ParseOperator() {
    using Op = FilterExpression::Op;
    if (token_.kind == TokenKind::kName && EqualsNoCase(token_.text, "LIKE")) return Op::kLike;
    if (token_.kind == TokenKind::kOp) {
      if (token_.text == "=") return Op::kEq;
      if (token_.text == "<>") return Op::kNe;
      if (token_.text == "<") return Op::kLt;
      if (token_.text == ">") return Op::kGt;
      if (token_.text == "<=") return Op::kLe;
      if (token_.text == ">=") return Op::kGe;
    }
    Fail("se esperaba un operador de comparación");
  }

  void ParseValue(FilterExpression::Node& node) {
    using Op = FilterExpression::Op;
    const FieldInfo& field = fields_[node.field];
    if (token_.kind == TokenKind::kName && EqualsNoCase(token_.text, "NULL")) {
      if (node.op != Op::kEq && node.op != Op::kNe) Fail("NULL solo admite los operadores = y <>");
      node.null_value = true;
      return;
    }
    if (node.op == Op::kLike) {
      if (token_.kind != TokenKind::kText) Fail("LIKE necesita un texto entre comillas");
      if (FieldVariantType(field.type) & VT_ARRAY) Fail("no se puede comparar el campo (" + field.name + ")");
      node.pattern = FoldText(Utf8ToUtf16(token_.text));
      return;
    }
    Variant literal = Literal();
    uint16_t type = FieldVariantType(field.type);
    if (type & VT_ARRAY) Fail("no se puede comparar el campo (" + field.name + ")");
    try {
      node.value = type == VT_BSTR ? Variant(literal.ToWideText()) : literal.ConvertTo(type);
    } catch (const VariantError&) {
      Fail("el valor (" + token_.text + ") no es válido para el campo (" + field.name + ")");
    }
  }

  Variant Literal() {
    switch (token_.kind) {
      case TokenKind::kText:
      case TokenKind::kGuid:
        return Variant(token_.text);
      case TokenKind::kNumber: {
        Variant text(token_.text);
        try {
          long long whole = 0;
          if (ParseInt(token_.text, whole)) return Variant(static_cast<int64_t>(whole));
          return Variant(text.ToDouble());
        } catch (const VariantError&) {
          Fail("número no válido: " + token_.text);
        }
      }
      case TokenKind::kName:
        if (EqualsNoCase(token_.text, "TRUE")) return Variant(true);
        if (EqualsNoCase(token_.text, "FALSE")) return Variant(false);
        Fail("se esperaba un valor");
      case TokenKind::kDate:
        try {
          return Variant::Date(Variant(token_.text).ToDate());
        } catch (const VariantError&) {
          Fail("fecha no válida: #" + token_.text + "#");
        }
      default:
        Fail("se esperaba un valor");
    }
  }

  static constexpr int kMaxDepth = 64;
  std::string_view text_;
  const std::vector<FieldInfo>& fields_;
  int depth_ = 0;
  bool criterion_;
  size_t pos_ = 0;
  size_t token_start_ = 0;
  Token token_;
  FilterExpression result_;
};

FilterExpression FilterExpression::Parse(std::string_view text, const std::vector<FieldInfo>& fields) {
  return FilterParser(text, fields, false).Run();
}

FilterExpression FilterExpression::ParseCriterion(std::string_view text,
                                                  const std::vector<FieldInfo>& fields) {
  FilterExpression parsed = FilterParser(text, fields, true).Run();
  if (parsed.Empty()) {
    throw RecordsetError("Criterio de búsqueda no válido \"" + std::string(text) +
                         "\": se esperaba el nombre de un campo");
  }
  return parsed;
}

bool FilterExpression::Matches(std::span<const Variant> row) const {
  return root_ < 0 || Eval(root_, row);
}

bool FilterExpression::Eval(int index, std::span<const Variant> row) const {
  const Node& node = nodes_[static_cast<size_t>(index)];
  switch (node.kind) {
    case Node::Kind::kAnd:
      for (int child : node.children) {
        if (!Eval(child, row)) return false;
      }
      return true;
    case Node::Kind::kOr:
      for (int child : node.children) {
        if (Eval(child, row)) return true;
      }
      return false;
    default: return Compare(node, row[node.field]);
  }
}

bool FilterExpression::Compare(const Node& node, const Variant& value) const {
  if (node.null_value) return (node.op == Op::kEq) == value.IsNull();
  if (value.IsEmptyOrNull()) return false;
  if (node.op == Op::kLike) {
    try {
      return LikeMatch(node.pattern, value.ToWideText());
    } catch (const VariantError&) {
      return false;
    }
  }
  int c = 0;
  try {
    c = CompareVariants(value, node.value);
  } catch (const VariantError&) {
    return false;  // a value of a variant field that does not compare with the literal
  }
  switch (node.op) {
    case Op::kEq: return c == 0;
    case Op::kNe: return c != 0;
    case Op::kLt: return c < 0;
    case Op::kGt: return c > 0;
    case Op::kLe: return c <= 0;
    default: return c >= 0;
  }
}

}  // namespace orvex
