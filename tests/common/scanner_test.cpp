#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Scanner.h"
#include "common/UTScannerSQL.h"

namespace orvex {
namespace {

struct Tok {
  TTokenType type;
  std::string text;
};

std::vector<Tok> Scan(const std::string& text) {
  TScannerSQL s(text);
  std::vector<Tok> out;
  for (const auto& t : s.Tokens()) out.push_back({t.type, t.text});
  return out;
}

void ExpectTokens(const std::string& text, const std::vector<Tok>& expected) {
  auto got = Scan(text);
  ASSERT_EQ(got.size(), expected.size() + 1) << text;  // + end token
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].type, expected[i].type) << text << " token " << i;
    EXPECT_EQ(got[i].text, expected[i].text) << text << " token " << i;
  }
  EXPECT_EQ(got.back().type, ttEnd);
  EXPECT_EQ(got.back().text, "");
}

TEST(ScannerTest, TokenTypes) {
  ExpectTokens("select Cod_1", {{ttKeyword, "SELECT"}, {ttSymbol, " "}, {ttIdentifier, "Cod_1"}});
  ExpectTokens("12 3.25 0 0x1F $AB", {{ttInteger, "12"}, {ttSymbol, " "}, {ttDecimal, "3.25"},
                                      {ttSymbol, " "}, {ttInteger, "0"}, {ttSymbol, " "},
                                      {ttHexadecimal, "1F"}, {ttSymbol, " "}, {ttHexadecimal, "AB"}});
  ExpectTokens("'it''s' \"a\"\"b\"", {{ttText, "it''s"}, {ttSymbol, " "}, {ttText, "a\"\"b"}});
  ExpectTokens("$ x", {{ttSymbol, "$"}, {ttSymbol, " "}, {ttIdentifier, "x"}});
  ExpectTokens("0x12g", {{ttError, "0x12g"}});
  ExpectTokens("'abc", {{ttError, "'abc"}});
  ExpectTokens("a?b", {{ttIdentifier, "a"}, {ttError, "?"}, {ttIdentifier, "b"}});
  ExpectTokens("_x", {{ttError, "_"}, {ttIdentifier, "x"}});
  ExpectTokens("\t\r\n", {{ttSymbol, "\t"}, {ttSymbol, "\r"}, {ttSymbol, "\n"}});
  ExpectTokens("a.b", {{ttIdentifier, "a"}, {ttSymbol, "."}, {ttIdentifier, "b"}});
  ExpectTokens("AÑO", {{ttIdentifier, "AÑO"}});
  ExpectTokens("[Order By]", {{ttSymbol, "["}, {ttIdentifier, "Order"}, {ttSymbol, " "},
                              {ttIdentifier, "By"}, {ttSymbol, "]"}});
  ExpectTokens("", {});
}

TEST(ScannerTest, EverySymbolIsATokenOfItsOwn) {
  std::string symbols = " /:!%#$()*+,.-;<=>@[]^{}\t\n\r";
  auto got = Scan(symbols);
  ASSERT_EQ(got.size(), symbols.size() + 1);
  for (size_t i = 0; i < symbols.size(); ++i) {
    EXPECT_EQ(got[i].type, ttSymbol);
    EXPECT_EQ(got[i].text, std::string(1, symbols[i]));
  }
}

TEST(ScannerTest, KeywordsWithoutCase) {
  for (const char* word : {"Select", "FROM", "wHeRe", "shape", "Append", "Relate", "Parameter",
                           "Sdev", "Calc", "Top", "Minus", "Go", "Upper", "Convert"}) {
    auto got = Scan(word);
    EXPECT_EQ(got[0].type, ttKeyword) << word;
  }
  for (const char* word : {"Distinct", "With", "Nolock", "Percent", "Index", "Selects"}) {
    auto got = Scan(word);
    EXPECT_EQ(got[0].type, ttIdentifier) << word;
    EXPECT_EQ(got[0].text, word);
  }
}

TEST(ScannerTest, LineAndColumnOfTheFirstCharacter) {
  TScannerSQL s("select\n  cod");
  ASSERT_EQ(s.Count(), 6u);
  EXPECT_EQ(s.Token(0).line, 1);
  EXPECT_EQ(s.Token(0).column, 1);
  EXPECT_EQ(s.Token(1).line, 1);
  EXPECT_EQ(s.Token(1).column, 7);
  EXPECT_EQ(s.Token(4).text, "cod");
  EXPECT_EQ(s.Token(4).line, 2);
  EXPECT_EQ(s.Token(4).column, 3);
  EXPECT_EQ(s.Token(4).offset, 9u);
  EXPECT_THROW(s.Token(6), std::out_of_range);
}

TEST(ScannerTest, Rebuild) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"select cod from t where nom = \"x\"", "SELECT cod FROM t WHERE nom = 'x'"},
      {"select 0x1f, 12.5 from t", "SELECT 0x1f, 12.5 FROM t"},
      {"a?b 'open", "a?b 'open"},
      {"x\r\n\ty", "x\r\n\ty"},
      // A literal keeps its value: its quotes never become live text.
      {"where n = 'it''s'", "WHERE n = 'it''s'"},
      {"where n = \"it's\"", "WHERE n = 'it''s'"},
      {"where n = \"x' or '1'='1\"", "WHERE n = 'x'' or ''1''=''1'"},
      {"where n = \"say \"\"hi\"\"\"", "WHERE n = 'say \"hi\"'"},
      // A money literal stays one.
      {"select $100, $12.50 from t", "SELECT $100, $12.50 FROM t"},
  };
  for (const auto& c : cases) {
    TScannerSQL s(c.in);
    EXPECT_EQ(Rebuild(s.Tokens()), c.out) << c.in;
  }
}

TEST(ScannerTest, LiteralValue) {
  TScannerSQL s("'a''b' \"c\"\"d\"");
  EXPECT_EQ(LiteralValue(s.Token(0)), "a'b");
  EXPECT_EQ(LiteralValue(s.Token(2)), "c\"d");
}

TEST(StripTableHintsTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"SELECT COD_SERV, TERMINAL FROM PTA06 WITH(NOLOCK)", "SELECT COD_SERV, TERMINAL FROM PTA06 "},
      {"SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06 WITH(NOLOCK)  JOIN PTA09 "
       "WITH(NOLOCK) ON (PTA06.COD_SERV = PTA09.COD_SERV)",
       "SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06   JOIN PTA09  ON "
       "(PTA06.COD_SERV = PTA09.COD_SERV)"},
      {"select * from t with (nolock, readpast) where a = 1", "select * from t  where a = 1"},
      {"select * from t WITH ( INDEX(ix_a), NOLOCK )", "select * from t "},
      {"select * from t with (index = ix_a)", "select * from t "},
      {"select * from t (nolock) join u (NoLock) on t.a = u.a",
       "select * from t  join u  on t.a = u.a"},
      // Left alone: literals, calls, other parentheses, a common table expression.
      {"select 'WITH(NOLOCK)' from t", "select 'WITH(NOLOCK)' from t"},
      {"select count(nolock) from t", "select count(nolock) from t"},
      {"select * from t where a in (1, 2)", "select * from t where a in (1, 2)"},
      {"with c (a) as (select 1) select * from c", "with c (a) as (select 1) select * from c"},
      {"select * from t with (nolock, bogus)", "select * from t with (nolock, bogus)"},
      {"select \"x\" from t", "select \"x\" from t"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTableHints(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvex
