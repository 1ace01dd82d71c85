#include <gtest/gtest.h>

#include "platform/data/recordset_adtg.h"
#include "platform/data/recordset_persist.h"
#include "platform/data/recordset_xml.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using test::BinPath;
using test::RunResult;

// Every column type, quotes, commas and line breaks inside texts, a Null in
// every column and an empty text, in the form to-csv writes.
const std::string kCsv =
    "Id:int,Nombre:string,Chico:smallint,Byte:tinyint,Grande:bigint,Activo:bool,Peso:double,Medio:single,"
    "Precio:currency,Importe:decimal,Alta:datetime,Clase:guid,Firma:binary\r\n"
    "1,\"a, \"\"b\"\"\",-5,255,-9000000000,True,0.1,1.5,12.5,-1.25,2024-01-15T10:20:30,"
    "{384B8FC0-7666-4858-927F-552D2CCE74BA},00ff\r\n"
    "2,\"\",,,,False,,,,,,,\r\n"
    ",\"dos\r\nlíneas\",7,0,1,,1e+20,-2,-3,0,1999-12-31T00:00:00,,\r\n";

TEST(OvRecordsetTest, CsvRoundTripThroughAPersistedFile) {
  test::TempRoot root;
  test::WriteFile(root / "in.csv", kCsv);
  RunResult made = test::Run({BinPath("ovrecordset"), "from-csv", (root / "in.csv").string(), (root / "out.rs").string()});
  ASSERT_EQ(made.status, 0) << made.err;

  ASSERT_TRUE(LooksLikeAdtg(test::ReadFile(root / "out.rs")));  // ADTG unless asked
  Recordset rs = OpenRecordsetFile(root / "out.rs");
  ASSERT_EQ(rs.RecordCount(), 3u);
  EXPECT_EQ(rs.Field(1).type, adVarWChar);
  EXPECT_EQ(rs.Field(1).defined_size, 11);  // the longest text, in characters
  EXPECT_EQ(rs.Field(10).type, adDBTimeStamp);
  EXPECT_EQ(rs.Value("Nombre"), Variant("a, \"b\""));
  EXPECT_EQ(rs.Value("Precio"), Variant::Currency(125000));
  rs.MoveNext();
  EXPECT_EQ(rs.Value("Nombre"), Variant(""));
  EXPECT_TRUE(rs.Value("Chico").IsNull());

  RunResult back = test::Run({BinPath("ovrecordset"), "to-csv", (root / "out.rs").string()});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, kCsv);
}

TEST(OvRecordsetTest, DumpListsFieldsAndRows) {
  test::TempRoot root;
  test::WriteFile(root / "in.csv", "Id:int,Nombre:string\n1,uno\n2,\n");
  ASSERT_EQ(test::Run({BinPath("ovrecordset"), "from-csv", (root / "in.csv").string(), (root / "x.rs").string()}).status, 0);
  RunResult dump = test::Run({BinPath("ovrecordset"), "dump", (root / "x.rs").string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "Formato: ADTG\n"
            "Campos: 2\n"
            "  Id\tint (3)\t4\n"
            "  Nombre\tstring (202)\t3\n"
            "Filas: 2\n"
            "  1: Id=1 | Nombre=uno\n"
            "  2: Id=2 | Nombre=<Null>\n");
}

TEST(OvRecordsetTest, ErrorsAreSpanishOnStandardErrorWithExitOne) {
  test::TempRoot root;
  struct Case {
    std::string csv;
    std::string error;
  };
  std::vector<Case> cases = {
      {"Id,Nombre:string\n", "La columna (Id) no indica su tipo (nombre:tipo)\n"},
      {"Id:entero\n", "Tipo de columna desconocido (entero)\n"},
      {"Id:int\nabc\n", "Valor no válido (abc) de la columna (Id) en la fila 1\n"},
      {"Id:int,B:int\n1\n", "La fila 1 tiene 1 campos y la cabecera 2\n"},
      {"Id:string\n\"abc\n", "CSV no válido en la línea 2: falta la comilla de cierre\n"},
      {"Id:string\nab\"c\n", "CSV no válido en la línea 2: comilla inesperada\n"},
      {"", "El archivo CSV está vacío: " + (root / "in.csv").string() + "\n"},
  };
  for (const Case& c : cases) {
    test::WriteFile(root / "in.csv", c.csv);
    RunResult r = test::Run({BinPath("ovrecordset"), "from-csv", (root / "in.csv").string(), (root / "o.rs").string()});
    EXPECT_EQ(r.status, 1) << c.csv;
    EXPECT_EQ(r.err, c.error) << c.csv;
  }
  RunResult missing = test::Run({BinPath("ovrecordset"), "dump", (root / "nada.rs").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "No se pudo abrir el archivo " + (root / "nada.rs").string() + "\n");
  test::WriteFile(root / "malo.rs", "<xml>");
  RunResult bad = test::Run({BinPath("ovrecordset"), "to-csv", (root / "malo.rs").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("El conjunto de registros persistido no es válido: XML mal formado", 0), 0u) << bad.err;
  RunResult usage = test::Run({BinPath("ovrecordset"), "otra"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "Uso: ovrecordset dump ARCHIVO | convert --to adtg|xml ENTRADA SALIDA | "
            "from-csv [--to adtg|xml] CSV SALIDA | to-csv ARCHIVO\n");
  RunResult bad_format = test::Run({BinPath("ovrecordset"), "convert", "--to", "csv", "a", "b"});
  EXPECT_EQ(bad_format.status, 1);
  EXPECT_EQ(bad_format.err, usage.err);
  test::WriteFile(root / "texto.rs", "Id;Nombre\n");
  RunResult neither = test::Run({BinPath("ovrecordset"), "dump", (root / "texto.rs").string()});
  EXPECT_EQ(neither.status, 1);
  EXPECT_EQ(neither.err,
            "El conjunto de registros persistido no es válido: "
            "no es un tablegrama ADTG ni un documento XML\n");
}

TEST(OvRecordsetTest, ConvertsBetweenTheFormatsAndDumpsEither) {
  test::TempRoot root;
  test::WriteFile(root / "in.csv", kCsv);
  const std::string tool = BinPath("ovrecordset");
  ASSERT_EQ(test::Run({tool, "from-csv", "--to", "xml", (root / "in.csv").string(),
                       (root / "a.xml").string()})
                .status,
            0);
  EXPECT_TRUE(test::ReadFile(root / "a.xml").starts_with("<xml"));
  const std::string a = (root / "a.xml").string(), b = (root / "b.rs").string();
  RunResult to_adtg = test::Run({tool, "convert", "--to", "adtg", a, b});
  ASSERT_EQ(to_adtg.status, 0) << to_adtg.err;
  RunResult to_xml = test::Run({tool, "convert", "--to", "xml", b, (root / "c.xml").string()});
  ASSERT_EQ(to_xml.status, 0) << to_xml.err;
  EXPECT_EQ(test::ReadFile(root / "c.xml"), test::ReadFile(root / "a.xml"));
  RunResult csv = test::Run({BinPath("ovrecordset"), "to-csv", (root / "b.rs").string()});
  EXPECT_EQ(csv.out, kCsv);
  RunResult dump_xml = test::Run({BinPath("ovrecordset"), "dump", (root / "c.xml").string()});
  EXPECT_TRUE(dump_xml.out.starts_with("Formato: XML\nCampos: 13\n")) << dump_xml.out;
}

TEST(OvRecordsetTest, DumpShowsPendingChanges) {
  test::TempRoot root;
  Recordset rs;
  rs.AppendField("Id", adInteger, 4);
  rs.AppendRow({Variant(1)});
  rs.AppendRow({Variant(2)});
  rs.MoveFirst();
  rs.SetValue("Id", Variant(10));
  rs.MoveNext();
  rs.Delete();
  rs.AddNew();
  rs.SetValue("Id", Variant(3));
  rs.Update();
  SaveRecordsetFile(rs, root / "p.rs", RecordsetFormat::kAdtg);
  RunResult dump = test::Run({BinPath("ovrecordset"), "dump", (root / "p.rs").string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "Formato: ADTG\n"
            "Campos: 1\n"
            "  Id\tint (3)\t4\n"
            "Filas: 2\n"
            "  1: Id=10 (modificada)\n"
            "  2: Id=3 (nueva)\n"
            "Filas eliminadas: 1\n"
            "  - Id=2\n");
}

}  // namespace
}  // namespace orvex
