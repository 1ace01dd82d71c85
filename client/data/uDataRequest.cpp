#include "client/data/uDataRequest.h"

#include <cstdio>
#include <sstream>

#include "platform/text.h"
#include "platform/automation/late_bound.h"

namespace orvex {
namespace {

constexpr const char* kNotUtf8 = "El documento de parámetros no es texto UTF-8 válido";
constexpr const char* kNotXml = "El documento de parámetros no es un documento XML válido";
constexpr const char* kNotIso88591 =
    "El documento de parámetros contiene el carácter %s, que no puede escribirse en ISO-8859-1";
constexpr const char* kNotXmlCharacter =
    "El documento de parámetros contiene el carácter de control %s, que no puede escribirse en "
    "XML";

std::string CodePointName(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// `format` with its one "%s" replaced by the name of `c`.
EXMLGetData CharacterError(const char* format, char32_t c) {
  return EXMLGetData(ReplaceAll(format, "%s", CodePointName(c)));
}

// The code point at `at` of UTF-8 `text`, advancing `at`; EXMLGetData for a
// sequence that is not UTF-8 (overlong, surrogate, cut short, beyond U+10FFFF).
char32_t NextCodePoint(const std::string& text, size_t& at) {
  const unsigned char lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  int length = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (length < 0 || lead > 0xF4) throw EXMLGetData(kNotUtf8);
  char32_t c = lead & (0x3F >> length);
  for (int i = 0; i < length; ++i) {
    if (at >= text.size()) throw EXMLGetData(kNotUtf8);
    const unsigned char next = static_cast<unsigned char>(text[at++]);
    if ((next & 0xC0) != 0x80) throw EXMLGetData(kNotUtf8);
    c = (c << 6) | (next & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    throw EXMLGetData(kNotUtf8);
  }
  return c;
}

EXMLGetData NotXml(ptrdiff_t offset) {
  return EXMLGetData(std::string(kNotXml) + " (posición " + std::to_string(offset) + ")");
}

bool AllowedControl(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// The writer turns a control character into "&#NN;": such a reference names
// a character XML 1.0 refuses unless it is a tab, a line feed or a carriage
// return. ("&" of the values themselves is written "&amp;".)
void CheckCharacterReference(const std::string& text, size_t at) {
  if (text.compare(at, 2, "&#") != 0) return;
  char32_t c = 0;
  size_t i = at + 2;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && c < 0x110000) {
    c = c * 10 + static_cast<char32_t>(text[i++] - '0');
  }
  if (c < 0x20 && !AllowedControl(c)) throw CharacterError(kNotXmlCharacter, c);
}

// Every character of serialised `text` can be written in an ISO-8859-1 XML
// document, or EXMLGetData names the first that cannot.
void CheckWritable(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    CheckCharacterReference(text, at);
    const char32_t c = NextCodePoint(text, at);
    if (c < 0x20 && !AllowedControl(c)) throw CharacterError(kNotXmlCharacter, c);
    if (c > 0xFF) throw CharacterError(kNotIso88591, c);
  }
}

pugi::xml_attribute AttributeOf(pugi::xml_node node, const char* name) {
  pugi::xml_attribute attribute = node.attribute(name);
  return attribute ? attribute : node.append_attribute(name);
}

std::string TwoDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// FormatDateTime "dd/mm/yyyy hh:nn:ss".
std::string DateText(double date) {
  const DateParts p = DecodeDate(date);
  char year[8];
  std::snprintf(year, sizeof year, "%04d", p.year);
  return TwoDigits(p.day) + "/" + TwoDigits(p.month) + "/" + year + " " + TwoDigits(p.hour) + ":" +
         TwoDigits(p.minute) + ":" + TwoDigits(p.second);
}

}  // namespace

std::string Utf8ToIso88591(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char32_t c = NextCodePoint(text, at);
    if (c > 0xFF) throw CharacterError(kNotIso88591, c);
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

// ---------------------------------------------------------------- holder

void TXMLManager2::LoadXML(const std::string& xml) {
  if (!IsValidUtf8(xml)) throw EXMLGetData(kNotUtf8);
  pugi::xml_document parsed;
  // The text is this process's UTF-8 whatever its declaration says. Line
  // ends in text stay as written: the writer puts a carriage return of a
  // text as it is, so normalising them would change what reads back.
  const pugi::xml_parse_result result = parsed.load_buffer(
      xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_eol, pugi::encoding_utf8);
  if (!result || !parsed.document_element()) throw NotXml(result.offset);
  // A document has one root element; pugixml would read a list of them.
  pugi::xml_node second = parsed.document_element().next_sibling();
  while (second && second.type() != pugi::node_element) second = second.next_sibling();
  if (second) throw NotXml(second.offset_debug());
  document_.reset(parsed);
}

std::string TXMLManager2::RootText() const {
  std::ostringstream out;
  // Empty elements keep the open and close tags the template has.
  Root().print(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

// ---------------------------------------------------------------- document

TXMLGetData::TXMLGetData() { manager_.LoadXML(kXMLGetDataTemplate); }

void TXMLGetData::Load(const std::string& xml) { manager_.LoadXML(xml); }

std::string TXMLGetData::LogicalComponentName() const {
  return manager_.Root().attribute("LogicalComponentName").as_string();
}

void TXMLGetData::SetLogicalComponentName(const std::string& name) {
  AttributeOf(manager_.Root(), "LogicalComponentName").set_value(name.c_str());
}

void TXMLGetData::SetCompressResult(const std::string& value) {
  AttributeOf(manager_.Root(), "CompressResult").set_value(value.c_str());
}

void TXMLGetData::AddCondition(const std::string& field, const Variant& value,
                               const std::string& relational_operator,
                               const std::string& logical_operator, int32_t condition_number,
                               const std::string& inclusion) {
  pugi::xml_node filter = manager_.Root().child("Filter");
  if (!filter) return;
  pugi::xml_node conditions = filter.child("Conditions");
  if (!conditions) conditions = filter.append_child("Conditions");
  pugi::xml_node condition = conditions.append_child("Condition");
  condition.append_attribute("Field").set_value(field.c_str());
  condition.append_attribute("RelationalOperator")
      .set_value(ConditionOperatorText(relational_operator).c_str());
  condition.append_attribute("Value").set_value(
      ConditionValueText(value, logical_operator).c_str());
  condition.append_attribute("LogicalOperator")
      .set_value(logical_operator.empty() ? "AND" : logical_operator.c_str());
  condition.append_attribute("ConditionName").set_value(std::to_string(condition_number).c_str());
  condition.append_attribute("Inclusion").set_value(inclusion.c_str());
}

std::string TXMLGetData::ToXML() const {
  const std::string root = manager_.RootText();
  CheckWritable(root);
  // The server reads ISO-8859-1; the text goes back to this process's UTF-8
  // to cross the automation boundary as a wide text.
  return kXMLGetDataDeclaration + Latin1ToUtf8(Utf8ToIso88591(root));
}

// ---------------------------------------------------------------- conditions

std::string ConditionValueText(const Variant& value, const std::string& logical_operator) {
  const Variant& v = value.Deref();
  if (EqualsNoCase(logical_operator, "IN")) return v.IsEmptyOrNull() ? "" : v.ToText();
  if (v.IsEmptyOrNull()) return "";
  if (IsNumberType(v.vt())) return ReplaceAll(v.ToText(), ",", ".");
  if (v.vt() == VT_DATE) return "'" + DateText(v.ToDate()) + "'";
  return "'" + v.ToText() + "'";
}

std::string ConditionOperatorText(const std::string& relational_operator) {
  std::string text;
  for (char c : relational_operator) {
    if (c == '>') {
      text += "&gt;";
    } else if (c == '<') {
      text += "&lt;";
    } else if (c == '"') {
      text += "&quote;";
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace orvex
