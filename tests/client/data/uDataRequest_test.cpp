// The GetData parameter document: template, loading, conditions, and the
// ISO-8859-1 serialisation with values escaped by the writer.
#include "client/data/uDataRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "client/data/uActiveProcess.h"
#include "platform/data/variant.h"

namespace orvex {
namespace {

// The declaration ToXML puts in front of every serialised document, whatever encoding the loaded
// text declared; the expected texts below are built as this plus the body.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Runs `call` and returns the message of the EXMLGetData it throws, or "(sin error)" when it
// returns normally, so refusals compare as plain strings; an exception of any other type
// propagates.
template <class F>
std::string ErrorOf(F call) {
  try {
    call();
  } catch (const EXMLGetData& e) {
    return e.what();
  }
  return "(sin error)";
}

// The attribute `name` of the first Condition of serialised `xml`, as a
// reader of the document sees it.
std::string ConditionAttribute(const std::string& xml, const char* name) {
  pugi::xml_document document;
  // A failed parse is recorded as a test failure but does not stop the function; the chain of
  // child lookups then ends on empty nodes, and the result is an empty string.
  EXPECT_TRUE(document.load_string(xml.c_str(), pugi::parse_default));
  return document.child("GetData")
      .child("Filter")
      .child("Conditions")
      .child("Condition")
      .attribute(name)
      .as_string();
}

TEST(XMLGetDataTest, ANewDocumentIsTheTemplateWithoutItsDoctype) {
  TXMLGetData document;
  EXPECT_EQ(document.LogicalComponentName(), "");
  // The empty Conditions element comes out as an open and close tag pair rather than a
  // self-closing tag, and no DOCTYPE is written.
  EXPECT_EQ(document.ToXML(), std::string(kDeclaration) +
                                  "<GetData LogicalComponentName=\"\" CompressResult=\"\"><Filter>"
                                  "<Conditions></Conditions></Filter></GetData>");
}

TEST(XMLGetDataTest, ALoadedDocumentSetToNoCompressionSaysSoWithTheIsoDeclaration) {
  TXMLGetDataPage document;
  // The text declares UTF-8, yet the output below carries the ISO-8859-1 declaration, and the
  // self-closing Conditions comes back as a pair of tags.
  document.Load(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetData "
      "LogicalComponentName=\"POLIZAS\\RESUMEN\" "
      "CompressResult=\"S\"><Filter><Conditions/></Filter></GetData>");
  document.SetCompressResult("N");
  EXPECT_EQ(document.LogicalComponentName(), "POLIZAS\\RESUMEN");
  // ServerComponentName keeps what comes before the backslash: "POLIZAS\RESUMEN" gives "POLIZAS".
  EXPECT_EQ(ServerComponentName(document.LogicalComponentName()), "POLIZAS");
  EXPECT_EQ(document.ToXML(), std::string(kDeclaration) +
                                  "<GetData LogicalComponentName=\"POLIZAS\\RESUMEN\" "
                                  "CompressResult=\"N\"><Filter><Conditions></Conditions></Filter>"
                                  "</GetData>");
}

TEST(XMLGetDataTest, ConditionsKeepTheirAttributeOrderAndTheValueForms) {
  TXMLGetData document;
  document.SetLogicalComponentName("POLIZAS");
  // With an empty fourth argument, the element below still carries LogicalOperator="AND".
  document.AddCondition("Importe", Variant(12.5), ">=", "", 1, "S");
  const std::string xml = document.ToXML();
  // ConditionOperatorText turns ">=" into "&gt;=", and the writer then escapes its ampersand, so
  // the raw text holds "&amp;gt;=" while a reader gets "&gt;=" back.
  EXPECT_NE(xml.find("<Condition Field=\"Importe\" RelationalOperator=\"&amp;gt;=\" "
                     "Value=\"12.5\" LogicalOperator=\"AND\" ConditionName=\"1\" "
                     "Inclusion=\"S\"></Condition>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(ConditionAttribute(xml, "RelationalOperator"), "&gt;=");

  struct Case {
    const char* what;
    Variant value;
    const char* logical_operator;
    std::string written;
  };
  // Numbers go out bare, and dates and texts go in single quotes. A quote inside a text is not
  // doubled, and null gives nothing. With a logical operator of "in" in any case, the text is
  // written as given, without quotes.
  const Case cases[] = {
      {"a number", Variant(int32_t{-7}), "AND", "-7"},
      {"a decimal", Variant(2.25), "OR", "2.25"},
      {"a date", Variant::Date(EncodeDate({2026, 1, 15, 10, 30, 5, 0})), "AND",
       "'15/01/2026 10:30:05'"},
      {"a text", Variant("ANA"), "AND", "'ANA'"},
      {"a text with a quote, not doubled", Variant("O'Brien"), "AND", "'O'Brien'"},
      {"null", Variant::Null(), "AND", ""},
      {"a list for IN, in any case", Variant("(1,2,3)"), "in", "(1,2,3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConditionValueText(c.value, c.logical_operator), c.written);
  }
  // Each of < and > becomes its entity; a double quote is expected as "&quote;".
  EXPECT_EQ(ConditionOperatorText("<>"), "&lt;&gt;");
  EXPECT_EQ(ConditionOperatorText("\""), "&quote;");
}

TEST(XMLGetDataTest, ADocumentWithoutAFilterTakesNoCondition) {
  TXMLGetData document;
  document.Load("<GetData LogicalComponentName=\"X\" CompressResult=\"\"/>");
  const std::string before = document.ToXML();
  // The loaded root has no Filter, so the condition has nowhere to go: the text is unchanged and
  // nothing is thrown.
  document.AddCondition("Campo", Variant("A"), "=", "", 1, "S");
  EXPECT_EQ(document.ToXML(), before);
}

TEST(XMLGetDataTest, MarkupInAValueIsEscapedByTheWriterAndReadBackUnchanged) {
  TXMLGetData document;
  // The quote in the name would close the attribute if written raw. The writer escapes it, so no
  // injected attribute appears, and loading the output gives back the same name and the same text.
  document.SetLogicalComponentName("POLIZAS\" injected=\"1");
  document.AddCondition("Concepto", Variant("<&'\"> Ñandú"), "=", "", 1, "S");
  const std::string xml = document.ToXML();
  EXPECT_EQ(xml.find("injected=\"1\""), std::string::npos) << xml;
  EXPECT_EQ(ConditionAttribute(xml, "Value"), "'<&'\"> Ñandú'");
  TXMLGetData again;
  again.Load(xml);
  EXPECT_EQ(again.LogicalComponentName(), "POLIZAS\" injected=\"1");
  EXPECT_EQ(again.ToXML(), xml);
  // In ISO-8859-1, Ñ and ú are the single bytes 0xD1 and 0xFA, where UTF-8 needs two bytes for
  // each.
  EXPECT_EQ(Utf8ToIso88591("Ñandú"),
            "\xD1"
            "and\xFA");
}

TEST(XMLGetDataTest, TextOutsideIso88591OrXmlIsRefusedByName) {
  struct Case {
    const char* what;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"a Chinese character", "Cuenta 中", "U+4E2D"},
      {"the euro sign", "10 €", "U+20AC"},
      {"an emoji", "😀", "U+1F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TXMLGetData document;
    document.AddCondition("Concepto", Variant(c.value), "=", "", 1, "S");
    // The refusal comes at ToXML, not at AddCondition, and names the character that has no
    // ISO-8859-1 byte by its code point.
    EXPECT_EQ(ErrorOf([&] { document.ToXML(); }),
              "El documento de parámetros contiene el carácter " + c.error +
                  ", que no puede escribirse en ISO-8859-1");
  }
  TXMLGetData control;
  // The character reference loads the control character U+0001, which ToXML then refuses as
  // unwritable in XML.
  control.Load("<GetData LogicalComponentName=\"A&#1;B\"/>");
  EXPECT_EQ(ErrorOf([&] { control.ToXML(); }),
            "El documento de parámetros contiene el carácter de control U+0001, que no puede "
            "escribirse en XML");
  // Line ends and tabs are characters XML keeps.
  TXMLGetData line_ends;
  line_ends.SetLogicalComponentName("A\tB\r\nC");
  TXMLGetData read_back;
  read_back.Load(line_ends.ToXML());
  EXPECT_EQ(read_back.LogicalComponentName(), "A\tB\r\nC");
}

TEST(XMLGetDataTest, TextThatIsNoDocumentIsRefused) {
  const std::string not_xml = "El documento de parámetros no es un documento XML válido";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Malformed text is reported with a position in the text; text that is not valid UTF-8 gets its
  // own message, without one.
  const Case cases[] = {
      {"empty", "", not_xml + " (posición 0)"},
      {"plain text", "GetData", not_xml + " (posición 7)"},
      {"cut short", "<GetData LogicalComponentName=\"A", not_xml + " (posición 31)"},
      {"mismatched tags", "<GetData></Filter>", not_xml + " (posición 11)"},
      {"two roots", "<a/><b/>", not_xml + " (posición 5)"},
      {"not UTF-8", "<GetData LogicalComponentName=\"\xFF\"/>",
       "El documento de parámetros no es texto UTF-8 válido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TXMLGetData document;
    // Set before loading, so each refused load can be seen to leave the name untouched.
    document.SetLogicalComponentName("ANTES");
    EXPECT_EQ(ErrorOf([&] { document.Load(c.text); }), c.error);
    // A refused text leaves the document as it was.
    EXPECT_EQ(document.LogicalComponentName(), "ANTES");
  }
}

}  // namespace
}  // namespace orvex
