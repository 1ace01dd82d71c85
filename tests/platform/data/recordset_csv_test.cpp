/*
 * Tests the CSV form of a recordset. The first line is a header of name:type columns and each
 * later line is one row. RecordsetFromCsv parses it and RecordsetToCsv writes it back. Two helpers
 * reduce results to plain strings: one turns a parsed recordset into per-cell optional texts, with
 * nullopt for Null, and the other turns a thrown RecordsetCsvError into its message. The
 * table-driven cases cover type names and sizes, quoting and line breaks, Null against empty text,
 * sizes and scales derived from the data, and every refused input with its exact message.
 */
#include "platform/data/recordset_csv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace orvex {
namespace {

using Cell = std::optional<std::string>;  // nullopt: Null

// Every row's cells as CSV texts.
std::vector<std::vector<Cell>> Cells(const Recordset& rs) {
  std::vector<std::vector<Cell>> rows;
  for (size_t r = 0; r < rs.RecordCount(); ++r) {
    std::vector<Cell> cells;
    // Because a Null cell becomes nullopt and an empty text becomes "", the row vectors can tell
    // an unquoted empty cell from a quoted "" one.
    for (const Variant& v : rs.VisibleRow(r)) cells.push_back(CsvCellText(v));
    rows.push_back(cells);
  }
  return rows;
}

// If parsing succeeds, the marker "(sin error)" is returned, so a case that should fail shows up
// as a readable string mismatch. Exceptions of any other type are not caught and fail the test
// outright.
std::string ErrorOf(std::string_view csv) {
  try {
    RecordsetFromCsv(csv);
  } catch (const RecordsetCsvError& e) {
    return e.what();
  }
  return "(sin error)";
}

TEST(RecordsetCsvTest, EachColumnTypeReadsItsValueAndWritesItBack) {
  // Each case gives the header type name, the cell text, and the expected field type, defined
  // size, parsed value and written-back cell.
  struct Case {
    std::string type;  // as the header names it
    std::string cell;
    DataType field_type;
    int32_t defined_size;
    Variant value;
    std::string written;
  };
  // Type names match without regard to case ("INT", "Bool"). Writing normalizes the text: Booleans
  // come back as True or False and hex bytes in lower case. Currency is held as a scaled integer
  // with four decimal places, so 12.5 becomes 125000.
  const Case cases[] = {
      {"string", "ñandú", adVarWChar, 5, Variant("ñandú"), "ñandú"},
      {"int", "-42", adInteger, 4, Variant(int32_t{-42}), "-42"},
      {"INT", "7", adInteger, 4, Variant(int32_t{7}), "7"},
      {"smallint", "-5", adSmallInt, 2, Variant::I2(-5), "-5"},
      {"tinyint", "255", adUnsignedTinyInt, 1, Variant::UI1(255), "255"},
      {"bigint", "-9000000000", adBigInt, 8, Variant::I8(-9000000000LL), "-9000000000"},
      {"bool", "True", adBoolean, 2, Variant(true), "True"},
      {"Bool", "false", adBoolean, 2, Variant(false), "False"},
      {"double", "0.1", adDouble, 8, Variant(0.1), "0.1"},
      {"single", "1.5", adSingle, 4, Variant::R4(1.5f), "1.5"},
      {"currency", "12.5", adCurrency, 8, Variant::Currency(125000), "12.5"},
      {"decimal", "-1.25", adDecimal, 19, Variant::Dec(Decimal{0, 2, 0x80, 0, 125}), "-1.25"},
      {"datetime", "2024-01-15T10:20:30", adDBTimeStamp, 16,
       Variant::Date(EncodeDate(DateParts{2024, 1, 15, 10, 20, 30, 0})), "2024-01-15T10:20:30"},
      {"datetime", "2024-01-15T10:20:30.250", adDBTimeStamp, 16,
       Variant::Date(EncodeDate(DateParts{2024, 1, 15, 10, 20, 30, 250})), "2024-01-15T10:20:30.250"},
      {"guid", "{384B8FC0-7666-4858-927F-552D2CCE74BA}", adGUID, 16,
       Variant("{384B8FC0-7666-4858-927F-552D2CCE74BA}"), "{384B8FC0-7666-4858-927F-552D2CCE74BA}"},
      {"binary", "00FFab", adVarBinary, 3, Variant::Bytes({0x00, 0xff, 0xab}), "00ffab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.cell);
    // Each case is a one-column CSV with CRLF line ends. The expected written form lowers the
    // header type through ToLower, so "X:INT" is written back as "X:int".
    Recordset rs = RecordsetFromCsv("X:" + c.type + "\r\n" + c.cell + "\r\n");
    ASSERT_EQ(rs.FieldCount(), 1u);
    EXPECT_EQ(rs.Field(0).name, "X");
    EXPECT_EQ(rs.Field(0).type, c.field_type);
    EXPECT_EQ(rs.Field(0).defined_size, c.defined_size);
    ASSERT_EQ(rs.RecordCount(), 1u);
    EXPECT_EQ(rs.Value("X"), c.value);
    EXPECT_EQ(RecordsetToCsv(rs), "X:" + ToLower(c.type) + "\r\n" + c.written + "\r\n");
  }
}

TEST(RecordsetCsvTest, QuotesLineBreaksAndNullAgainstEmptyText) {
  struct Case {
    std::string csv;
    std::vector<std::vector<Cell>> rows;
  };
  // Only an unquoted empty cell is Null; a quoted "" is empty text. A cell in quotes keeps its
  // commas, doubled quotes and CRLF or LF breaks. A missing final newline still ends the last row.
  // A header with no data lines gives zero rows.
  const Case cases[] = {
      {"N:string\r\n\"a, \"\"b\"\"\"\r\n", {{"a, \"b\""}}},
      {"N:string\r\n\"dos\r\nlíneas\"\r\n", {{"dos\r\nlíneas"}}},
      {"N:string\n\"x\ny\"\n", {{"x\ny"}}},
      {"N:string,M:string\r\n\"\",\r\n,\"\"\r\n", {{"", std::nullopt}, {std::nullopt, ""}}},
      {"N:string,M:int\n,\n", {{std::nullopt, std::nullopt}}},
      {"N:string\nsin fin de línea", {{"sin fin de línea"}}},
      {"N:string\n\n1\n", {{std::nullopt}, {"1"}}},  // a blank line within is a Null
      {"N:string\n1\n\n", {{"1"}}},                  // a blank last line adds no row
      {"N:string\n", {}},
      {"\"N,1:string\"\n\"\"\n", {{""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    EXPECT_EQ(Cells(RecordsetFromCsv(c.csv)), c.rows);
  }
}

// The reader accepts bare LF, but the writer ends every line with CRLF. It quotes only cells that
// hold a comma, a quote or a line break, or that are empty text, and writes a Null as nothing. The
// LF inside the quoted cell is written unchanged as LF.
TEST(RecordsetCsvTest, WritesCrlfAndQuotesOnlyWhatNeedsIt) {
  Recordset rs = RecordsetFromCsv(
      "\"Id, clave:int\",Nombre:string\n"
      "1,simple\n"
      "2,\"\"\n"
      "3,\n"
      ",\"a \"\"b\"\", c\"\n"
      "5,\"dos\nlíneas\"\n");
  EXPECT_EQ(RecordsetToCsv(rs),
            "\"Id, clave:int\",Nombre:string\r\n"
            "1,simple\r\n"
            "2,\"\"\r\n"
            "3,\r\n"
            ",\"a \"\"b\"\", c\"\r\n"
            "5,\"dos\nlíneas\"\r\n");
}

TEST(RecordsetCsvTest, SizesAndScalesFollowTheValues) {
  Recordset rs = RecordsetFromCsv(
      "Texto:string,Firma:binary,Nada:string,Importe:decimal\n"
      "ñandú,00ff10,,1.5\n"
      "ab,00,,-2.125\n");
  // "ñandú" has 5 characters and "ab" has 2, so the column size is the longest, 5.
  EXPECT_EQ(rs.Field(0).defined_size, 5);  // characters, not bytes
  // "00ff10" holds 3 bytes and "00" holds 1, so the size is 3.
  EXPECT_EQ(rs.Field(1).defined_size, 3);
  EXPECT_EQ(rs.Field(2).defined_size, 1);  // only Nulls
  EXPECT_EQ(rs.Field(3).precision, 28);
  // The scale is the most decimal places seen: 1.5 has 1 and -2.125 has 3, giving 3.
  EXPECT_EQ(rs.Field(3).scale, 3);
}

TEST(RecordsetCsvTest, RefusesBadTextWithItsMessage) {
  struct Case {
    std::string csv;
    std::string error;
  };
  const Case cases[] = {
      {"", "El CSV está vacío"},
      {"Id,Nombre:string\n", "La columna (Id) no indica su tipo (nombre:tipo)"},
      {":int\n", "La columna (:int) no indica su tipo (nombre:tipo)"},
      {"Id:entero\n", "Tipo de columna desconocido (entero)"},
      {"Id:int\nabc\n", "Valor no válido (abc) de la columna (Id) en la fila 1"},
      {"Id:tinyint\n1\n256\n", "Valor no válido (256) de la columna (Id) en la fila 2"},
      {"B:binary\n0\n", "Valor no válido (0) de la columna (B) en la fila 1"},
      {"B:binary\nzz\n", "Valor no válido (zz) de la columna (B) en la fila 1"},
      {"D:datetime\nayer\n", "Valor no válido (ayer) de la columna (D) en la fila 1"},
      {"Id:int,B:int\n1\n", "La fila 1 tiene 1 campos y la cabecera 2"},
      {"Id:int,B:int\n1,2\n1,2,3\n", "La fila 2 tiene 3 campos y la cabecera 2"},
      {"Id:string\n\"abc\n", "CSV no válido en la línea 2: falta la comilla de cierre"},
      {"Id:string\n\"a\nb\"c\n", "CSV no válido en la línea 3: texto después de la comilla de cierre"},
      {"Id:string\r\n\"a\" \r\n", "CSV no válido en la línea 2: texto después de la comilla de cierre"},
      {"Id:string\nab\"c\n", "CSV no válido en la línea 2: comilla inesperada"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.csv), c.error) << c.csv;
}

}  // namespace
}  // namespace orvex
