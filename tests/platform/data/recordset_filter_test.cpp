/*
 * Tests the filter language shared by FilterExpression::Parse, ParseCriterion,
 * Recordset::SetFilter and Recordset::Find, using a fixed five-row recordset. Matching parses an
 * expression against that recordset's fields and joins the 1-based numbers of the matching rows
 * into one string, so a table entry such as "35" means rows 3 and 5. The cases cover comparison
 * operators, AND/OR precedence and parentheses, Null, LIKE wildcards, dates, GUIDs and Booleans.
 * Further tests check the exact text of each parse error, the single-comparison find criterion,
 * very long or deeply nested expressions, and fields of variant type.
 */
#include "platform/data/recordset_filter.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

double Date(int y, int m, int d) {
  // Only year, month and day are set, so the filter cases compare dates at midnight.
  DateParts p;
  p.year = y, p.month = m, p.day = d;
  return EncodeDate(p);
}

// The file list's shape: five rows with texts, numbers, dates, GUIDs,
// Booleans and a Null.
Recordset Files() {
  // Row 2's Nota is Null while row 3's is empty text, so equality with '' and with NULL give
  // different rows. Only row 1 has a ClassGUID, rows 1 and 5 share a date, and row 5's -10000
  // tests negative bounds. The Nota values hold an apostrophe, a percent sign and an underscore
  // for the quoting and LIKE cases.
  Recordset rs;
  rs.AppendField("NombreArchivo", adVarWChar, 50);
  rs.AppendField("TipoGrupo", adVarChar, 30);
  rs.AppendField("NumeroModulo", adInteger);
  rs.AppendField("Fecha", adDate);
  rs.AppendField("ClassGUID", adGUID);
  rs.AppendField("Registrable", adBoolean);
  rs.AppendField("Nota", adVarWChar, 50);
  rs.AppendRow({Variant("VelmoCli.exe"), Variant("PlataformaCliente"), Variant(int32_t{0}),
                Variant::Date(Date(2024, 1, 15)), Variant("{384B8FC0-7666-4858-927F-552D2CCE74BA}"),
                Variant(true), Variant("O'Brien")});
  rs.AppendRow({Variant("Comun.dll"), Variant("PlataformaComunCliente"), Variant(int32_t{0}),
                Variant::Date(Date(2024, 2, 1)), Variant::Null(), Variant(false), Variant::Null()});
  rs.AppendRow({Variant("Sueldos.exe"), Variant("PlataformaModulo"), Variant(int32_t{8}),
                Variant::Date(Date(2023, 12, 31)), Variant::Null(), Variant(true), Variant("")});
  rs.AppendRow({Variant("Admin.exe"), Variant("Administrador"), Variant(int32_t{12}),
                Variant::Date(Date(2024, 3, 1)), Variant::Null(), Variant(false), Variant("50%")});
  rs.AppendRow({Variant("Personal.exe"), Variant("PlataformaModulo"), Variant(int32_t{-10000}),
                Variant::Date(Date(2024, 1, 15)), Variant::Null(), Variant(true), Variant("a_b")});
  return rs;
}

std::string Matching(const std::string& expression) {
  Recordset rs = Files();
  FilterExpression filter = FilterExpression::Parse(expression, rs.Fields());
  std::string rows;
  for (size_t i = 0; i < rs.RecordCount(); ++i) {
    // The numbers are joined with no separator, which works because five rows give single-digit
    // numbers.
    if (filter.Matches(rs.VisibleRow(i))) rows += std::to_string(i + 1);
  }
  return rows;
}

struct Case {
  std::string expression;
  std::string rows;  // 1-based numbers of the matching rows
};

TEST(RecordsetFilterTest, ExpressionTable) {
  // "NumeroModulo < 8" gives rows 1, 2 and 5 (values 0, 0 and -10000). In the "AND first" case,
  // row 3 has 8 but is not 'Administrador', so only row 4 (12) matches. '#15/01/2024#' is read day
  // first, like '#2024-01-15#'. '01/02/2024' is 1 February, so rows 2 (1 Feb) and 4 (1 Mar) match.
  // The Boolean field also compares with 0, matching the False rows 2 and 4.
  std::vector<Case> cases = {
      {"", "12345"},
      {"   ", "12345"},
      {"TipoGrupo = 'PlataformaModulo'", "35"},
      {"tipogrupo = 'plataformamodulo'", "35"},           // names and texts without case
      {"[TipoGrupo] = 'PLATAFORMACLIENTE'", "1"},
      {"NumeroModulo = 0", "12"},
      {"NumeroModulo <> 0", "345"},
      {"NumeroModulo < 8", "125"},
      {"NumeroModulo > 8", "4"},
      {"NumeroModulo <= 8", "1235"},
      {"NumeroModulo >= -10000", "12345"},
      {"NumeroModulo = '12'", "4"},                       // quoted number against a number field
      {"NumeroModulo = 12.0", "4"},
      {"TipoGrupo = 'PlataformaModulo' AND NumeroModulo = 8", "3"},
      {"TipoGrupo = 'PlataformaModulo' and NumeroModulo >= -10000", "35"},
      {"NumeroModulo = 12 OR NumeroModulo = 8 AND TipoGrupo = 'Administrador'", "4"},  // AND first
      {"(NumeroModulo = 12 OR NumeroModulo = 8) AND TipoGrupo = 'PlataformaModulo'", "3"},
      {"(NumeroModulo = 0 and TipoGrupo = 'PlataformaCliente') OR (NumeroModulo = 0 and TipoGrupo = "
       "'PlataformaComunCliente') OR (NumeroModulo = 0 and TipoGrupo = 'PlataformaComunCompartido')",
       "12"},
      {"Nota = 'O''Brien'", "1"},
      {"Nota = ''", "3"},
      {"Nota <> 'x'", "1345"},                            // a Null value matches no comparison
      {"Nota = NULL", "2"},
      {"Nota <> NULL", "1345"},
      {"NombreArchivo LIKE '%.EXE'", "1345"},
      {"NombreArchivo LIKE 'sueldos*'", "3"},
      {"NombreArchivo LIKE '*mun*'", "2"},
      {"Nota LIKE 'a_b'", "5"},                           // "_" is an ordinary character
      {"Nota LIKE 'a%'", "5"},
      {"Fecha = #15/01/2024#", "15"},
      {"Fecha = #2024-01-15#", "15"},
      {"Fecha >= '01/02/2024'", "24"},
      {"Fecha < #2024-01-01#", "3"},
      {"ClassGUID = {384b8fc0-7666-4858-927f-552d2cce74ba}", "1"},
      {"CLASSGUID = '{384B8FC0-7666-4858-927F-552D2CCE74BA}'", "1"},
      {"Registrable = True", "135"},
      {"Registrable = 0", "24"},
      {"NombreArchivo = 12", ""},                         // a number against a text compares as text
  };
  // The expression is streamed with each failure because the row strings alone do not say which
  // case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(Matching(c.expression), c.rows) << c.expression;
  }
}

TEST(RecordsetFilterTest, MalformedExpressionsAreQuotedInTheError) {
  // Here the rows member holds the expected message. Each message quotes the whole expression and
  // then gives the reason. A bare word such as PlataformaCliente is not taken as a value, and
  // 31/02 is refused as an impossible calendar date.
  std::vector<Case> cases = {
      {"NumeroModulo = ", "Filtro no válido \"NumeroModulo = \": se esperaba un valor"},
      {"NumeroModulo 5", "Filtro no válido \"NumeroModulo 5\": se esperaba un operador de comparación"},
      {"Precio = 5", "Filtro no válido \"Precio = 5\": no existe el campo (Precio)"},
      {"TipoGrupo = 'abc", "Filtro no válido \"TipoGrupo = 'abc\": falta la comilla de cierre"},
      {"(NumeroModulo = 0", "Filtro no válido \"(NumeroModulo = 0\": falta el paréntesis de cierre"},
      {"NumeroModulo = 0)", "Filtro no válido \"NumeroModulo = 0)\": texto sobrante: )"},
      {"NumeroModulo = 0 AND", "Filtro no válido \"NumeroModulo = 0 AND\": se esperaba el nombre de un campo"},
      {"TipoGrupo = PlataformaCliente", "Filtro no válido \"TipoGrupo = PlataformaCliente\": se esperaba un valor"},
      {"NumeroModulo = 'abc'",
       "Filtro no válido \"NumeroModulo = 'abc'\": el valor (abc) no es válido para el campo (NumeroModulo)"},
      {"Fecha = #31/02/2024#", "Filtro no válido \"Fecha = #31/02/2024#\": fecha no válida: #31/02/2024#"},
      {"NombreArchivo LIKE 5", "Filtro no válido \"NombreArchivo LIKE 5\": LIKE necesita un texto entre comillas"},
      {"Nota > NULL", "Filtro no válido \"Nota > NULL\": NULL solo admite los operadores = y <>"},
      {"NumeroModulo = 1x", "Filtro no válido \"NumeroModulo = 1x\": número no válido: 1x"},
      {"NumeroModulo ! 1", "Filtro no válido \"NumeroModulo ! 1\": carácter inesperado: !"},
  };
  // Parse needs only the field list, so one recordset serves every case. If no RecordsetError is
  // thrown, the case fails through ADD_FAILURE.
  Recordset rs = Files();
  for (const Case& c : cases) {
    try {
      FilterExpression::Parse(c.expression, rs.Fields());
      ADD_FAILURE() << "no error for " << c.expression;
    } catch (const RecordsetError& e) {
      EXPECT_EQ(e.what(), c.rows);
    }
  }
}

TEST(RecordsetFilterTest, FindCriterionIsOneComparison) {
  Recordset rs = Files();
  // VisibleRow(3) is row 4, Admin.exe, which matches 'admin.EXE' without regard to case.
  FilterExpression one = FilterExpression::ParseCriterion("NombreArchivo = 'admin.EXE'", rs.Fields());
  EXPECT_TRUE(one.Matches(rs.VisibleRow(3)));
  EXPECT_FALSE(one.Matches(rs.VisibleRow(0)));
  try {
    FilterExpression::ParseCriterion("NumeroModulo = 0 AND Nota = ''", rs.Fields());
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_STREQ(e.what(),
                 "Criterio de búsqueda no válido \"NumeroModulo = 0 AND Nota = ''\": el criterio admite una sola "
                 "comparación");
  }
  // An empty criterion is refused, while an empty filter matches every row.
  EXPECT_THROW(FilterExpression::ParseCriterion("", rs.Fields()), RecordsetError);
  // Finds through the recordset use the same language.
  rs.MoveFirst();
  EXPECT_TRUE(rs.Find("ClassGUID = {384B8FC0-7666-4858-927F-552D2CCE74BA}"));
  EXPECT_EQ(rs.AbsolutePosition(), 1);
  rs.MoveFirst();
  // Only row 1 holds this GUID, so skipping the current first row leaves nothing to find.
  EXPECT_FALSE(rs.Find("ClassGUID = {384B8FC0-7666-4858-927F-552D2CCE74BA}", 1));
  rs.MoveFirst();
  EXPECT_TRUE(rs.Find("NumeroModulo = 8"));
  EXPECT_EQ(rs.Value("NombreArchivo").ToText(), "Sueldos.exe");
}

TEST(RecordsetFilterTest, LongChainsAndDeepNesting) {
  Recordset rs = Files();
  std::string chain = "NumeroModulo = 8";
  // The chain has 19,901 comparisons: 8, then 100 through 19999. No row holds any value from 100
  // up, so only row 3 (8) stays visible.
  for (int i = 100; i < 20000; ++i) chain += " OR NumeroModulo = " + std::to_string(i);
  rs.SetFilter(chain);
  EXPECT_EQ(rs.RecordCount(), 1u);
  std::string deep = std::string(64, '(') + "NumeroModulo = 8" + std::string(64, ')');
  rs.SetFilter(deep);
  EXPECT_EQ(rs.RecordCount(), 1u);
  // 64 levels of nesting are accepted, but 100000 are refused. Only the message's end is checked,
  // because its start quotes the whole huge expression.
  std::string deeper = std::string(100000, '(') + "NumeroModulo = 8" + std::string(100000, ')');
  try {
    rs.SetFilter(deeper);
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with("\": demasiados paréntesis anidados"));
  }
}

TEST(RecordsetFilterTest, VariantFieldsCompareValueByValue) {
  Recordset rs;
  rs.AppendField("Dato", adVariant);
  rs.AppendRow({Variant(int32_t{5})});
  rs.AppendRow({Variant("cinco")});
  rs.AppendRow({Variant("5")});
  // A variant field compares by each row's own value type. The int 5 matches, and the text "5"
  // also matches because a number against text compares as text, giving 2 rows. 'CINCO' then
  // matches only "cinco", without regard to case.
  rs.SetFilter("Dato = 5");
  EXPECT_EQ(rs.RecordCount(), 2u);
  rs.SetFilter("Dato = 'CINCO'");
  EXPECT_EQ(rs.RecordCount(), 1u);
}

}  // namespace
}  // namespace orvex
