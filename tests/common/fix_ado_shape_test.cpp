#include <gtest/gtest.h>

#include <string>

#include "common/UTFixAdoShape.h"

namespace orvex {
namespace {

std::string Fix(const std::string& text) { return TFixAdoShape().Fix(text); }

TEST(FixAdoShapeTest, WorkedExample) {
  EXPECT_EQ(Fix("SHAPE {SELECT TOP 20 cod, nom FROM clientes} APPEND ({SELECT * FROM pedidos} "
                "RELATE cod TO cliente)"),
            "SHAPE {SELECT TOP 20 cod, nom FROM clientes} APPEND ({SELECT * FROM pedidos "
            "WHERE EXISTS (Select TRICK.cod FROM (SELECT TOP 20 cod FROM clientes)TRICK "
            "WHERE TRICK.cod=pedidos.cliente) } RELATE cod TO cliente)");
}

TEST(FixAdoShapeTest, OtherCommandsAreOnlyRebuilt) {
  EXPECT_EQ(Fix("select cod from t where nom = \"x\""), "SELECT cod FROM t WHERE nom = 'x'");
  EXPECT_EQ(Fix("  update t set a = 'it''s'"), "  UPDATE t SET a = 'it''s'");
  EXPECT_EQ(Fix(""), "");
}

TEST(FixAdoShapeTest, ShapedCommands) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"child with its own WHERE gets AND",
       "SHAPE {SELECT cod FROM c} APPEND ({SELECT * FROM p WHERE x = 1} RELATE cod TO cli)",
       "SHAPE {SELECT cod FROM c} APPEND ({SELECT * FROM p WHERE x = 1 AND EXISTS (Select "
       "TRICK.cod FROM (SELECT TOP 100 PERCENT cod FROM c)TRICK WHERE TRICK.cod=p.cli) } "
       "RELATE cod TO cli)"},
      {"filter goes before ORDER BY at depth 0, WHERE in a subquery does not count",
       "SHAPE {SELECT cod FROM c ORDER BY nom} APPEND ({SELECT * FROM p WHERE x IN (SELECT y "
       "FROM z WHERE w = 1) ORDER BY fecha} RELATE cod TO cli)",
       "SHAPE {SELECT cod FROM c ORDER BY nom} APPEND ({SELECT * FROM p WHERE x IN (SELECT y "
       "FROM z WHERE w = 1)  AND EXISTS (Select TRICK.cod FROM (SELECT TOP 100 PERCENT cod FROM "
       "c ORDER BY nom)TRICK WHERE TRICK.cod=p.cli) ORDER BY fecha} RELATE cod TO cli)"},
      {"two relations, alias with AS, qualifiers removed from RELATE",
       "SHAPE {SELECT a, b FROM c} APPEND ({SELECT * FROM lineas AS t} RELATE c.a TO x, c.b TO t.y)",
       "SHAPE {SELECT a, b FROM c} APPEND ({SELECT * FROM lineas AS t WHERE EXISTS (Select "
       "TRICK.a,TRICK.b FROM (SELECT TOP 100 PERCENT c.a,c.b FROM c)TRICK WHERE TRICK.a=t.x AND "
       "TRICK.b=t.y) } RELATE a TO x, b TO y)"},
      {"alias without AS and a schema-qualified table",
       "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM dbo.lineas l WITH (NOLOCK)} RELATE a TO x), "
       "({SELECT * FROM dbo.otras WITH (NOLOCK)} RELATE a TO z)",
       "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM dbo.lineas l WITH (NOLOCK) WHERE EXISTS "
       "(Select TRICK.a FROM (SELECT TOP 100 PERCENT a FROM c)TRICK WHERE TRICK.a=l.x) } RELATE "
       "a TO x), ({SELECT * FROM dbo.otras WITH (NOLOCK) WHERE EXISTS (Select TRICK.a FROM "
       "(SELECT TOP 100 PERCENT a FROM c)TRICK WHERE TRICK.a=otras.z) } RELATE a TO z)"},
      {"nested shape: its children are filtered against the filtered level",
       "SHAPE {SELECT TOP 5 a FROM c} APPEND ((SHAPE {SELECT b, a FROM p} APPEND ({SELECT * FROM "
       "l} RELATE b TO pb)) RELATE a TO a)",
       "SHAPE {SELECT TOP 5 a FROM c} APPEND ((SHAPE {SELECT b, a FROM p WHERE EXISTS (Select "
       "TRICK.a FROM (SELECT TOP 5 a FROM c)TRICK WHERE TRICK.a=p.a) } APPEND ({SELECT * FROM l "
       "WHERE EXISTS (Select TRICK.b FROM (SELECT TOP 100 PERCENT b FROM p WHERE EXISTS (Select "
       "TRICK.a FROM (SELECT TOP 5 a FROM c)TRICK WHERE TRICK.a=p.a))TRICK WHERE TRICK.b=l.pb) } "
       "RELATE b TO pb)) RELATE a TO a)"},
      {"bracketed names hold no keywords",
       "SHAPE {SELECT a FROM [Order Details]} APPEND ({SELECT * FROM [Order Lines]} RELATE a TO x)",
       "SHAPE {SELECT a FROM [Order Details]} APPEND ({SELECT * FROM [Order Lines] WHERE EXISTS "
       "(Select TRICK.a FROM (SELECT TOP 100 PERCENT a FROM [Order Details])TRICK WHERE "
       "TRICK.a=[Order Lines].x) } RELATE a TO x)"},
      {"TOP n PERCENT and chapter aliases",
       "SHAPE {SELECT TOP 10 PERCENT a FROM c} AS r APPEND ({SELECT * FROM l} AS h RELATE a TO x) "
       "AS cap, SUM(cap.v) AS total",
       "SHAPE {SELECT TOP 10 PERCENT a FROM c} AS r APPEND ({SELECT * FROM l WHERE EXISTS (Select "
       "TRICK.a FROM (SELECT TOP 10 PERCENT a FROM c)TRICK WHERE TRICK.a=l.x) } AS h RELATE a TO "
       "x) AS cap, SUM(cap.v) AS total"},
      {"parameterised child is not narrowed further",
       "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM l WHERE x = ?} RELATE a TO PARAMETER 0)",
       "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM l WHERE x = ? AND EXISTS (Select TRICK.a "
       "FROM (SELECT TOP 100 PERCENT a FROM c)TRICK WHERE 1=1) } RELATE a TO PARAMETER 0)"},
      {"COMPUTE has no child command",
       "SHAPE {SELECT * FROM t} AS r COMPUTE r, SUM(r.v) AS s BY g",
       "SHAPE {SELECT * FROM t} AS r COMPUTE r, SUM(r.v) AS s BY g"},
      {"literals keep their value inside the filter",
       "shape {select cod from c where n = \"o'k\"} append ({select * from p} relate cod to cli)",
       "SHAPE {SELECT cod FROM c WHERE n = 'o''k'} APPEND ({SELECT * FROM p WHERE EXISTS (Select "
       "TRICK.cod FROM (SELECT TOP 100 PERCENT cod FROM c WHERE n = 'o''k')TRICK WHERE "
       "TRICK.cod=p.cli) } RELATE cod TO cli)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fix(c.in), c.out) << c.what;
}

TEST(FixAdoShapeTest, ErrorsGiveAnEmptyText) {
  for (const char* bad : {
           "SHAPE {SELECT a FROM c",                                     // unclosed brace
           "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM l})",         // no RELATE
           "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM l} RELATE a)",  // no TO
           "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM l} RELATE a TO x",  // no ")"
           "SHAPE {SELECT 1} APPEND ({SELECT * FROM l} RELATE a TO x)",  // parent without FROM
           "SHAPE {SELECT a FROM c} APPEND ({SELECT * FROM l} RELATE a TO x) garbage",
           "SHAPE",
       })
    EXPECT_EQ(Fix(bad), "") << bad;
  // Nesting beyond any real use is refused instead of recursing without end.
  auto nested = [](int levels) {
    std::string child = "{SELECT * FROM l}";
    for (int i = 0; i < levels; ++i)
      child = "(SHAPE {SELECT a FROM c} APPEND (" + child + " RELATE a TO a))";
    return "SHAPE {SELECT a FROM c} APPEND (" + child + " RELATE a TO a)";
  };
  EXPECT_NE(Fix(nested(10)), "");
  EXPECT_EQ(Fix(nested(1000)), "");
}

TEST(FixAdoShapeTest, ForceOrderLeavesLiteralsAlone) {
  EXPECT_EQ(ForceOrder("SHAPE {SELECT a FROM c WHERE n = '}'} APPEND ({SELECT * FROM l} RELATE a TO x)"),
            "SHAPE {SELECT a FROM c WHERE n = '}' Option(Force ORDER) } APPEND ({SELECT * FROM l "
            "Option(Force ORDER) } RELATE a TO x)");
  EXPECT_EQ(ForceOrder("select 1"), "select 1");
}

}  // namespace
}  // namespace orvex
