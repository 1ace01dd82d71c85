// The texts of the information store: data texts, error texts, typed input.
#include "sysinfo/protocol/data_text.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(DataTextTest, SetReplacesInPlaceAndEmptyRemoves) {
  DataText text;
  text.Set("A", "1");
  text.Set("B", "");
  text.Set("C", "3");
  text.Set("a", "uno");  // same name without case: replaced where it stands
  EXPECT_EQ(text.Text(), "A=uno\r\nB=\r\nC=3\r\n");
  text.Set("c", "");
  EXPECT_EQ(text.Text(), "A=uno\r\nB=\r\n");
  EXPECT_EQ(text.Get("b"), "");
  EXPECT_TRUE(text.Has("b"));
  EXPECT_FALSE(text.Has("C"));
}

// Merge is how the gateway reads an answer and loads more of a record: a
// name already present takes the new value (even an empty one), new names
// are appended, lines without "=" or without a name are no lines.
TEST(DataTextTest, MergeReplacesAndAppends) {
  DataText text("A=1\r\nsin igual\r\n=sin nombre\nB=x=y\nA=2\n");
  EXPECT_EQ(text.Text(), "A=2\r\nB=x=y\r\n");
  text.Merge("b=\r\nC=3");
  EXPECT_EQ(text.Text(), "A=2\r\nB=\r\nC=3\r\n");
  EXPECT_TRUE(text.Has("B"));
  text.Clear();
  EXPECT_TRUE(text.Empty());
  EXPECT_FALSE(text.Has("A"));
}

// Look-ups stay right through removals, names outside ASCII
// and names that differ only in case.
TEST(DataTextTest, LookUpsStayRightAfterRemovals) {
  DataText text;
  for (int i = 0; i < 100; ++i) text.Set("Nombre" + std::to_string(i), std::to_string(i));
  text.Set("Año", "2026");
  text.Set("nombre10", "");  // removes the line; later ones move up
  EXPECT_FALSE(text.Has("NOMBRE10"));
  EXPECT_EQ(text.Get("NOMBRE99"), "99");
  EXPECT_EQ(text.Get("año"), "2026");
  EXPECT_EQ(text.Get("AÑO"), "2026");
  text.Set("NOMBRE11", "once");
  EXPECT_EQ(text.Lines()[10], (std::pair<std::string, std::string>{"Nombre11", "once"}));
  EXPECT_EQ(text.Lines().size(), 100u);
}

TEST(DataTextTest, ParsedLinesKeepDuplicatesForFirstMatchReaders) {
  auto lines = ParseDataText("A=1\r\nA=2\r\n=x\r\nB\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "1");
  EXPECT_EQ(lines[1].second, "2");
}

TEST(DataTextTest, ErrorTextIsOneLine) {
  EXPECT_EQ(SysInfoErrorText("No existe información para la llave 9999"),
            "SysInfoException=No existe información para la llave 9999\r\n");
  EXPECT_EQ(SysInfoErrorText("a\r\nb"), "SysInfoException=a  b\r\n");
  EXPECT_TRUE(IsSysInfoError("X=1\r\nSysInfoException=z\r\n"));
  EXPECT_FALSE(IsSysInfoError("X=1\r\n"));
}

TEST(DataTextTest, TypedValues) {
  struct Case {
    std::string input, value;
    SysInfoTag tag;
  } cases[] = {
      {"texto", "texto", SysInfoTag::kString},
      {"<S>texto<S>", "texto", SysInfoTag::kString},
      {"<N>15", "15", SysInfoTag::kInteger},
      {"True<B>", "True", SysInfoTag::kBoolean},
      {"<Y>0A0B", "0A0B", SysInfoTag::kBinary},
      // Only the first tag found, in the order S, B, N, Y, is removed.
      {"<N>1<B>", "<N>1", SysInfoTag::kBoolean},
      {"<Y>1<S>", "<Y>1", SysInfoTag::kString},
      {"<N>1<Y>", "1<Y>", SysInfoTag::kInteger},
  };
  for (const Case& c : cases) {
    TypedValue typed = ParseTypedValue(c.input);
    EXPECT_EQ(typed.value, c.value) << c.input;
    EXPECT_EQ(typed.tag, c.tag) << c.input;
  }
}

TEST(DataTextTest, TypedInputLines) {
  std::vector<TypedLine> lines = ParseTypedInput("A=<N>1\r\n\r\nsin igual\nB=x=y<S>\nC=");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].name, "A");
  EXPECT_EQ(lines[0].typed.tag, SysInfoTag::kInteger);
  EXPECT_EQ(lines[1].name, "B");
  EXPECT_EQ(lines[1].typed.value, "x=y");
  EXPECT_EQ(lines[2].name, "C");
  EXPECT_EQ(lines[2].typed.value, "");
}

TEST(DataTextTest, Booleans) {
  struct Case {
    std::string text;
    bool ok, value;
  } cases[] = {{"True", true, true}, {"false", true, false}, {"1", true, true},
               {"0", true, false},   {"-1", true, true},     {"sí", false, false}};
  for (const Case& c : cases) {
    bool value = !c.value;
    EXPECT_EQ(ParseBoolText(c.text, value), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(DataTextTest, ListItems) {
  EXPECT_EQ(QuoteListItem("COM_Classname=Ov.Export"), "COM_Classname=Ov.Export");
  EXPECT_EQ(QuoteListItem("COM_Classname=Mi Clase"), "\"COM_Classname=Mi Clase\"");
  EXPECT_EQ(QuoteListItem("a,\"b\""), "\"a,\"\"b\"\"\"");
  EXPECT_EQ(UnquoteListItem("\"a,\"\"b\"\"\""), "a,\"b\"");
  EXPECT_EQ(UnquoteListItem("plain"), "plain");
  EXPECT_EQ(SplitListItems(" COM_Classname=Ov.Export ,\"Name=Mi, \"\"Clase\"\"\",,Description=x"),
            (std::vector<std::string>{"COM_Classname=Ov.Export", "Name=Mi, \"Clase\"",
                                      "Description=x"}));
  // What one quotes the other splits back.
  const std::string item = "COM_Classname=Mi \"Clase\", nueva";
  EXPECT_EQ(SplitListItems(QuoteListItem(item)), std::vector<std::string>{item});
}

}  // namespace
}  // namespace orvex
