#include "platform/data/recordset_adtg.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/data/recordset_persist.h"
#include "platform/data/recordset_xml.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

// Bytes from spaced hexadecimal ("01 07 54 ...").
std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

double Date(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  DateParts p;
  p.year = y, p.month = m, p.day = d, p.hour = h, p.minute = n, p.second = s, p.millisecond = ms;
  return EncodeDate(p);
}

void ExpectSameRecordset(const Recordset& a, const Recordset& b) {
  ASSERT_EQ(a.FieldCount(), b.FieldCount());
  for (size_t i = 0; i < a.FieldCount(); ++i) {
    const FieldInfo &x = a.Field(i), &y = b.Field(i);
    EXPECT_TRUE(x == y) << x.name << "/" << y.name << " type " << x.type << "/" << y.type
                        << " size " << x.defined_size << "/" << y.defined_size << " attributes "
                        << x.attributes << "/" << y.attributes << " precision " << int(x.precision)
                        << "/" << int(y.precision);
  }
  ASSERT_EQ(a.RecordCount(), b.RecordCount());
  for (size_t r = 0; r < a.RecordCount(); ++r) {
    for (size_t i = 0; i < a.FieldCount(); ++i) {
      EXPECT_TRUE(a.VisibleRow(r)[i] == b.VisibleRow(r)[i])
          << a.Field(i).name << " row " << r << ": "
          << (a.VisibleRow(r)[i].IsNull() ? "Null" : a.VisibleRow(r)[i].ToText()) << " / "
          << (b.VisibleRow(r)[i].IsNull() ? "Null" : b.VisibleRow(r)[i].ToText());
    }
  }
}

// ---------------------------------------------------------------- a server's tablegram

// The recordset of a server's answer to a query (one publisher), as it
// travels after the two class identifiers of the dispatch value: 744 bytes.
const char kServerTablegram[] = R"(
01 07 54 47 21 00 00 00 00 02
19 00 B6 92 F2 3F 04 B2 CF 11 8D 23 00 AA 00 5F
FE 58 01 00 00 00 00 00 00 03 00 03 67 00 D2 AD
63 F6 02 EB CF 11 B0 E3 00 AA 00 3F 00 0F 00 00
00 05 00 05 00 00 00 01 00 00 00 01 00 00 00 01
00 C1 3C 8E B6 EB 6D D0 11 8D F6 00 AA 00 5F FE
58 07 00 0B 00 00 00 04 00 01 00 00 00 13 00 00
00 04 00 01 00 00 00 0D 00 00 00 00 00 0E 00 00
00 00 00 0F 00 00 00 00 00 10 00 00 00 00 00 12
00 00 00 00 00 10 7C 00 02 00 BE 22 B5 C8 F3 5C
CE 11 AD E5 00 AA 00 44 77 3D 04 00 7F 00 00 00
02 00 FF FF 86 00 00 00 02 00 FF FF 22 00 00 00
04 00 1E 00 00 00 49 00 00 00 04 00 00 00 00 00
C1 3C 8E B6 EB 6D D0 11 8D F6 00 AA 00 5F FE 58
05 00 04 00 00 00 04 00 0F 00 00 00 05 00 00 00
04 00 02 00 00 00 03 00 00 00 04 00 0F 00 00 00
07 00 00 00 04 00 32 00 00 00 08 00 00 00 04 00
03 00 00 00 05 4A 00 01 00 14 00 22 00 70 00 75
00 62 00 73 00 22 00 2E 00 2E 00 22 00 50 00 75
00 62 00 6C 00 69 00 73 00 68 00 65 00 72 00 73
00 22 00 0A 00 50 00 75 00 62 00 6C 00 69 00 73
00 68 00 65 00 72 00 73 00 00 00 05 00 01 00 01
00 06 45 00 F2 01 00 01 00 06 00 70 00 75 00 62
00 5F 00 69 00 64 00 01 00 01 00 06 00 70 00 75
00 62 00 5F 00 69 00 64 00 81 00 04 00 00 00 FF
00 00 00 FF 00 00 00 18 80 00 00 04 00 70 00 75
00 62 00 73 00 00 00 FF FF 06 4D 00 F2 01 00 02
00 08 00 70 00 75 00 62 00 5F 00 6E 00 61 00 6D
00 65 00 01 00 02 00 08 00 70 00 75 00 62 00 5F
00 6E 00 61 00 6D 00 65 00 81 00 28 00 00 00 FF
00 00 00 FF 00 00 00 68 00 00 00 04 00 70 00 75
00 62 00 73 00 00 00 FF FF 06 3D 00 F2 01 00 03
00 04 00 63 00 69 00 74 00 79 00 01 00 03 00 04
00 63 00 69 00 74 00 79 00 81 00 14 00 00 00 FF
00 00 00 FF 00 00 00 68 00 00 00 04 00 70 00 75
00 62 00 73 00 00 00 FF FF 06 41 00 F2 01 00 04
00 05 00 73 00 74 00 61 00 74 00 65 00 01 00 04
00 05 00 73 00 74 00 61 00 74 00 65 00 81 00 02
00 00 00 FF 00 00 00 FF 00 00 00 78 00 00 00 04
00 70 00 75 00 62 00 73 00 00 00 FF FF 06 49 00
F2 01 00 05 00 07 00 63 00 6F 00 75 00 6E 00 74
00 72 00 79 00 01 00 05 00 07 00 63 00 6F 00 75
00 6E 00 74 00 72 00 79 00 81 00 1E 00 00 00 FF
00 00 00 FF 00 00 00 68 00 00 00 04 00 70 00 75
00 62 00 73 00 00 00 FF FF 07 FF 30 37 33 36 0E
4E 65 77 20 4D 6F 6F 6E 20 42 6F 6F 6B 73 08 4E
65 77 20 59 6F 72 6B 4D 41 03 55 53 41 0F)";

TEST(RecordsetAdtgTest, AServersTablegramOpensAsItsRow) {
  const std::string bytes = Hex(kServerTablegram);
  ASSERT_EQ(bytes.size(), 744u);
  Recordset rs = OpenRecordsetAdtg(bytes);
  EXPECT_EQ(rs.BaseTable(), "Publishers");
  struct Expected {
    const char* name;
    DataType type;
    int32_t size;
    int32_t attributes;
    const char* value;
  };
  const int32_t nullable = adFldIsNullable | adFldMayBeNull | adFldUnknownUpdatable;
  const Expected fields[] = {
      {"pub_id", adChar, 4, adFldKeyColumn | adFldFixed | adFldUnknownUpdatable, "0736"},
      {"pub_name", adVarChar, 40, nullable, "New Moon Books"},
      {"city", adVarChar, 20, nullable, "New York"},
      {"state", adChar, 2, nullable | adFldFixed, "MA"},
      {"country", adVarChar, 30, nullable, "USA"},
  };
  ASSERT_EQ(rs.FieldCount(), 5u);
  ASSERT_EQ(rs.RecordCount(), 1u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(rs.Field(i).name, fields[i].name);
    EXPECT_EQ(rs.Field(i).type, fields[i].type);
    EXPECT_EQ(rs.Field(i).defined_size, fields[i].size);
    EXPECT_EQ(rs.Field(i).attributes, fields[i].attributes);
    EXPECT_EQ(rs.Field(i).precision, 255);
    EXPECT_EQ(rs.Value(i).ToText(), fields[i].value);
  }
  EXPECT_EQ(rs.VisibleRowStatus(0), RowStatus::kUnchanged);
  EXPECT_FALSE(rs.HasPendingChanges());
  // What opened saves and opens again the same.
  ExpectSameRecordset(OpenRecordsetAdtg(SaveRecordsetAdtg(rs)), rs);
}

// ---------------------------------------------------------------- hand-written vectors

const char kHeader[] = R"(
  01 07 54 47 21 00 00 00 00
  02 19 00 B6 92 F2 3F 04 B2 CF 11 8D 23 00 AA 00 5F FE 58 01 00 00 00 00 00 00 01 00)";
const char kResultId[] = "03 21 00 D2 AD 63 F6 02 EB CF 11 B0 E3 00 AA 00 3F 00 0F 00 00 00";
const char kContext[] = R"(
  10 24 00 01 00 BE 22 B5 C8 F3 5C CE 11 AD E5 00 AA 00 44 77 3D 02 00
  7F 00 00 00 02 00 FF FF 86 00 00 00 02 00 FF FF)";

// Result descriptor of `columns` columns, `tables` tables and `rows` rows.
std::string Result(int columns, int tables, int rows) {
  char counts[64];
  std::snprintf(counts, sizeof counts, "%02X 00 %02X 00 00 00 %02X 00 00 00 %02X 00 00 00", columns,
                columns, tables, rows);
  return Hex(kResultId) + Hex(counts) + Hex(kContext);
}

// Id (integer) and Nombre (wide text of 20 characters), no base table.
const char kIdNombreColumns[] = R"(
  06 21 00 80 01 00 01 00 02 00 49 00 64 00 03 00 04 00 00 00 00 00 00 00 00 00 00 00
  60 00 00 00 00 00 FF FF
  06 29 00 80 01 00 02 00 06 00 4E 00 6F 00 6D 00 62 00 72 00 65 00 82 00 14 00 00 00
  00 00 00 00 00 00 00 00 60 00 00 00 00 00 FF FF)";

Recordset IdNombre() {
  Recordset rs;
  rs.AppendField("Id", adInteger, 4);
  rs.AppendField("Nombre", adVarWChar, 20);
  return rs;
}

TEST(RecordsetAdtgTest, RowsWithNullsAndEmptyTexts) {
  Recordset rs = IdNombre();
  rs.AppendRow({Variant(1), Variant("Ana")});
  rs.AppendRow({Variant(2), Variant::Null()});
  rs.AppendRow({Variant::Null(), Variant("")});
  const std::string expected = Hex(kHeader) + Result(2, 0, 3) + Hex(kIdNombreColumns) + Hex(R"(
      07 FF 01 00 00 00 06 41 00 6E 00 61 00
      07 BF 02 00 00 00
      07 7F 00
      0F)");
  EXPECT_EQ(ToHex(SaveRecordsetAdtg(rs)), ToHex(expected));
  Recordset back = OpenRecordsetAdtg(expected);
  ExpectSameRecordset(back, rs);
  back.MoveLast();
  EXPECT_EQ(back.Value("Nombre").vt(), VT_BSTR);  // an empty text stays a text
  EXPECT_TRUE(back.Value("Id").IsNull());
}

TEST(RecordsetAdtgTest, EmptyRecordset) {
  Recordset rs = IdNombre();
  const std::string expected = Hex(kHeader) + Result(2, 0, 0) + Hex(kIdNombreColumns) + Hex("0F");
  EXPECT_EQ(ToHex(SaveRecordsetAdtg(rs)), ToHex(expected));
  Recordset back = OpenRecordsetAdtg(expected);
  EXPECT_EQ(back.Fields(), rs.Fields());
  EXPECT_EQ(back.RecordCount(), 0u);
  EXPECT_TRUE(back.Eof() && back.Bof());
}

TEST(RecordsetAdtgTest, FilteredSaveWritesTheVisibleRowsOnly) {
  Recordset rs = IdNombre();
  rs.AppendRow({Variant(1), Variant("Ana")});
  rs.AppendRow({Variant(2), Variant::Null()});
  rs.MoveFirst();
  rs.Delete();  // a pending deletion, which no filter shows
  rs.AppendRow({Variant(3), Variant("Eva")});
  rs.SetFilter("Id = 2");
  // A pending deletion gives the table descriptor, with its empty name.
  const std::string expected = Hex(kHeader) + Result(2, 1, 1) + Hex(R"(
      05 0C 00 01 00 00 00 00 00 00 00 02 00 00 00
      06 2B 00 F0 01 00 01 00 02 00 49 00 64 00 01 00 01 00 02 00 49 00 64 00 03 00
      04 00 00 00 00 00 00 00 00 00 00 00 60 00 00 00 00 00 FF FF
      06 3B 00 F0 01 00 02 00 06 00 4E 00 6F 00 6D 00 62 00 72 00 65 00 01 00 02 00
      06 00 4E 00 6F 00 6D 00 62 00 72 00 65 00 82 00 14 00 00 00 00 00 00 00 00 00 00 00
      60 00 00 00 00 00 FF FF
      07 BF 02 00 00 00
      0F)");
  EXPECT_EQ(ToHex(SaveRecordsetAdtg(rs)), ToHex(expected));
  EXPECT_EQ(rs.RecordCount(), 1u);  // the original keeps its filter
}

// An original row with its changed column, an inserted row and a deleted
// one, with their original values: what a server applies.
const char kPendingChanges[] = R"(
  05 0C 00 01 00 00 00 00 00 00 00 02 00 00 00
  06 2B 00 F0 01 00 01 00 02 00 49 00 64 00 01 00 01 00 02 00 49 00 64 00 03 00
  04 00 00 00 00 00 00 00 00 00 00 00 60 00 00 00 00 00 FF FF
  06 3B 00 F0 01 00 02 00 06 00 4E 00 6F 00 6D 00 62 00 72 00 65 00 01 00 02 00
  06 00 4E 00 6F 00 6D 00 62 00 72 00 65 00 82 00 14 00 00 00 00 00 00 00 00 00 00 00
  60 00 00 00 00 00 FF FF
  07 FF 01 00 00 00 06 41 00 6E 00 61 00 0A 40 00 06 45 00 76 00 61 00
  07 FF 04 00 00 00 02 58 00 0A 40 40
  0D 80 00 03 00 00 00
  07 FF 02 00 00 00 04 42 00 6F 00 0C
  0F)";

TEST(RecordsetAdtgTest, PendingChangesTravelWithTheirOriginalValues) {
  Recordset rs = IdNombre();
  rs.AppendRow({Variant(1), Variant("Ana")});
  rs.AppendRow({Variant(2), Variant("Bo")});
  rs.AppendRow({Variant(4), Variant("X")});
  rs.MoveFirst();
  rs.SetValue("Nombre", Variant("Eva"));
  rs.MoveNext();
  rs.Delete();
  rs.MoveNext();
  rs.SetValue("Nombre", Variant::Null());
  rs.AddNew();
  rs.SetValue("Id", Variant(3));
  rs.Update();
  const std::string expected = Hex(kHeader) + Result(2, 1, 4) + Hex(kPendingChanges);
  EXPECT_EQ(ToHex(SaveRecordsetAdtg(rs)), ToHex(expected));

  Recordset back = OpenRecordsetAdtg(expected);
  ASSERT_EQ(back.RecordCount(), 3u);
  EXPECT_EQ(back.VisibleRowStatus(0), RowStatus::kModified);
  EXPECT_EQ(back.VisibleRow(0)[1].ToText(), "Eva");
  EXPECT_EQ(back.VisibleRowOriginal(0)[1].ToText(), "Ana");
  EXPECT_EQ(back.VisibleRowStatus(1), RowStatus::kModified);
  EXPECT_TRUE(back.VisibleRow(1)[1].IsNull());
  EXPECT_EQ(back.VisibleRowOriginal(1)[1].ToText(), "X");
  EXPECT_EQ(back.VisibleRowStatus(2), RowStatus::kNew);
  EXPECT_EQ(back.VisibleRow(2)[0].ToInt32(), 3);
  EXPECT_TRUE(back.VisibleRow(2)[1].IsNull());
  ASSERT_EQ(back.PendingDeletions().size(), 1u);
  EXPECT_EQ(back.PendingDeletions()[0][1].ToText(), "Bo");
  // Sent on again, it says the same.
  EXPECT_EQ(ToHex(SaveRecordsetAdtg(back)), ToHex(expected));
}

TEST(RecordsetAdtgTest, AChangeThatChangesNothingOpensAsAnUnchangedRow) {
  // Only an unused bit of the map of updated columns is set.
  const std::string bytes = Hex(kHeader) + Result(2, 0, 1) + Hex(kIdNombreColumns) +
                            Hex("07 FF 01 00 00 00 06 41 00 6E 00 61 00 0A 02 00 0F");
  Recordset rs = OpenRecordsetAdtg(bytes);
  ASSERT_EQ(rs.RecordCount(), 1u);
  EXPECT_EQ(rs.VisibleRowStatus(0), RowStatus::kUnchanged);
  EXPECT_FALSE(rs.HasPendingChanges());
}

TEST(RecordsetAdtgTest, AnEditCancelledOrUndoneIsNoChange) {
  Recordset rs = IdNombre();
  rs.AppendRow({Variant(1), Variant("Ana")});
  rs.MoveFirst();
  rs.SetValue("Nombre", Variant("Eva"));
  rs.CancelUpdate();
  EXPECT_EQ(rs.VisibleRowStatus(0), RowStatus::kUnchanged);
  EXPECT_FALSE(rs.HasPendingChanges());
  rs.AddNew();
  rs.CancelUpdate();
  EXPECT_FALSE(rs.HasPendingChanges());
  rs.MoveFirst();
  rs.SetValue("Nombre", Variant("Eva"));
  rs.Update();
  rs.SetValue("Nombre", Variant("Ana"));
  rs.Update();
  // Edited back to what it was: written as an unchanged row.
  std::string bytes = SaveRecordsetAdtg(rs);
  EXPECT_NE(bytes.find(Hex("07 FF 01 00 00 00 06 41 00 6E 00 61 00 0F")), std::string::npos);
}

// ---------------------------------------------------------------- every type

struct TypeCase {
  const char* name;
  FieldInfo field;
  Variant value;
  const char* dbtype_and_size;  // type (2), maximum length (4)
  const char* flags;
  const char* bytes;  // the value in a row
};

FieldInfo F(DataType type, int32_t size, uint8_t precision = 0, uint8_t scale = 0) {
  FieldInfo f;
  f.name = "C";
  f.type = type;
  f.defined_size = size;
  f.precision = precision;
  f.scale = scale;
  // The fixed-length and long forms carry their flag, as both formats write them.
  if (type == adBinary || type == adChar || type == adWChar) f.attributes |= adFldFixed;
  if (type == adLongVarBinary || type == adLongVarChar || type == adLongVarWChar)
    f.attributes |= adFldLong;
  return f;
}

std::vector<TypeCase> TypeCases() {
  return {
      {"smallint", F(adSmallInt, 2), Variant::I2(-2), "02 00 02 00 00 00", "60", "FE FF"},
      {"integer", F(adInteger, 4), Variant::I4(0x01020304), "03 00 04 00 00 00", "60",
       "04 03 02 01"},
      {"single", F(adSingle, 4), Variant::R4(1.5f), "04 00 04 00 00 00", "60", "00 00 C0 3F"},
      {"double", F(adDouble, 8), Variant::R8(-2.5), "05 00 08 00 00 00", "60",
       "00 00 00 00 00 00 04 C0"},
      {"currency", F(adCurrency, 8), Variant::Currency(12345), "06 00 08 00 00 00", "60",
       "39 30 00 00 00 00 00 00"},
      {"date", F(adDate, 8), Variant::Date(2.25), "07 00 08 00 00 00", "60",
       "00 00 00 00 00 00 02 40"},
      {"bstr", F(adBSTR, 0), Variant("Añ"), "08 00 FF FF FF FF", "60", "04 00 00 00 41 00 F1 00"},
      {"boolean", F(adBoolean, 2), Variant::Bool(true), "0B 00 02 00 00 00", "60", "FF FF"},
      {"variant", F(adVariant, 0), Variant("x"), "0C 00 FF FF FF FF", "60", "02 00 00 00 78 00"},
      {"decimal", F(adDecimal, 16, 18, 2), Variant::Dec(Decimal::FromText("-123.45")),
       "0E 00 10 00 00 00", "60", "00 00 02 80 00 00 00 00 39 30 00 00 00 00 00 00"},
      {"tinyint", F(adTinyInt, 1), Variant::I1(-1), "10 00 01 00 00 00", "60", "FF"},
      {"byte", F(adUnsignedTinyInt, 1), Variant::UI1(200), "11 00 01 00 00 00", "60", "C8"},
      {"word", F(adUnsignedSmallInt, 2), Variant::UI2(65535), "12 00 02 00 00 00", "60", "FF FF"},
      {"longword", F(adUnsignedInt, 4), Variant::UI4(4000000000u), "13 00 04 00 00 00", "60",
       "00 28 6B EE"},
      {"bigint", F(adBigInt, 8), Variant::I8(-2), "14 00 08 00 00 00", "60",
       "FE FF FF FF FF FF FF FF"},
      {"ubigint", F(adUnsignedBigInt, 8), Variant::UI8(UINT64_MAX), "15 00 08 00 00 00", "60",
       "FF FF FF FF FF FF FF FF"},
      {"guid", F(adGUID, 16), Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
       "48 00 10 00 00 00", "60", "FF 19 96 6F 86 8B 11 D0 B4 2D 00 C0 4F C9 64 FF"},
      {"binary", F(adBinary, 3), Variant::Bytes({1, 2, 3}), "80 00 03 00 00 00", "70", "01 02 03"},
      {"varbinary", F(adVarBinary, 10), Variant::Bytes({0xAB}), "80 00 0A 00 00 00", "60", "01 AB"},
      {"longvarbinary", F(adLongVarBinary, 0), Variant::Bytes({0xCD}), "80 00 FF FF FF FF", "E0",
       "01 00 00 00 CD"},
      {"char", F(adChar, 2), Variant("MA"), "81 00 02 00 00 00", "70", "4D 41"},
      {"varchar", F(adVarChar, 10), Variant("Año€"), "81 00 0A 00 00 00", "60", "04 41 F1 6F 80"},
      {"longvarchar", F(adLongVarChar, 0), Variant("x"), "81 00 FF FF FF FF", "E0",
       "01 00 00 00 78"},
      {"wchar", F(adWChar, 1), Variant("é"), "82 00 01 00 00 00", "70", "E9 00"},
      {"varwchar short", F(adVarWChar, 127), Variant("ab"), "82 00 7F 00 00 00", "60",
       "04 61 00 62 00"},
      {"varwchar long", F(adVarWChar, 200), Variant("ab"), "82 00 C8 00 00 00", "60",
       "04 00 00 00 61 00 62 00"},
      {"longvarwchar", F(adLongVarWChar, 0), Variant("ab"), "82 00 FF FF FF FF", "E0",
       "04 00 00 00 61 00 62 00"},
      {"numeric", F(adNumeric, 19, 10, 2), Variant::Dec(Decimal::FromText("12.34")),
       "83 00 13 00 00 00", "60", "0A 02 01 D2 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"dbdate", F(adDBDate, 6), Variant::Date(Date(2024, 2, 29)), "85 00 06 00 00 00", "60",
       "E8 07 02 00 1D 00"},
      {"dbtime", F(adDBTime, 6), Variant::Date(Date(1899, 12, 30, 13, 45, 30)), "86 00 06 00 00 00",
       "60", "0D 00 2D 00 1E 00"},
      {"dbtimestamp", F(adDBTimeStamp, 16), Variant::Date(Date(2024, 2, 29, 13, 45, 30, 250)),
       "87 00 10 00 00 00", "60", "E8 07 02 00 1D 00 0D 00 2D 00 1E 00 80 B2 E6 0E"},
  };
}

TEST(RecordsetAdtgTest, EveryColumnTypeHasItsBytes) {
  for (const TypeCase& c : TypeCases()) {
    SCOPED_TRACE(c.name);
    Recordset rs;
    rs.AppendField(c.field);
    rs.AppendRow({c.value});
    rs.AppendRow({Variant::Null()});
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%02X 00 00 00 %02X 00 00 00 %s 00 00 00",
                  c.field.precision, c.field.scale, c.flags);
    const std::string descriptor = Hex("80 01 00 01 00 01 00 43 00") + Hex(c.dbtype_and_size) +
                                   Hex(numbers) + Hex("00 00 FF FF");
    const std::string expected = Hex(kHeader) + Result(1, 0, 2) + Hex("06") +
                                 std::string{static_cast<char>(descriptor.size()), '\0'} +
                                 descriptor + Hex("07 FF") + Hex(c.bytes) + Hex("07 7F 0F");
    EXPECT_EQ(ToHex(SaveRecordsetAdtg(rs)), ToHex(expected));
    Recordset back = OpenRecordsetAdtg(expected);
    ExpectSameRecordset(back, rs);
  }
}

TEST(RecordsetAdtgTest, EveryTypeRoundTripsThroughBothFormatsAndBetweenThem) {
  Recordset rs;
  std::vector<Variant> values, nulls;
  int n = 0;
  for (const TypeCase& c : TypeCases()) {
    FieldInfo field = c.field;
    field.name = std::string(c.name) + std::to_string(n++);
    rs.AppendField(field);
    values.push_back(c.value);
    nulls.push_back(Variant::Null());
  }
  rs.AppendRow(values);
  rs.AppendRow(nulls);
  Recordset from_adtg = OpenRecordset(SaveRecordset(rs, RecordsetFormat::kAdtg));
  Recordset from_xml = OpenRecordset(SaveRecordset(rs, RecordsetFormat::kXml));
  ExpectSameRecordset(from_adtg, from_xml);
  ExpectSameRecordset(from_adtg, rs);
  ExpectSameRecordset(OpenRecordsetXml(SaveRecordsetXml(from_adtg)), rs);
  ExpectSameRecordset(OpenRecordsetAdtg(SaveRecordsetAdtg(from_xml)), rs);
}

TEST(RecordsetAdtgTest, FixedTextIsPaddedAndWindows1252IsChecked) {
  Recordset rs;
  rs.AppendField(F(adChar, 4));
  rs.AppendRow({Variant("ab")});
  Recordset back = OpenRecordsetAdtg(SaveRecordsetAdtg(rs));
  EXPECT_EQ(back.Value(0).ToText(), "ab  ");

  Recordset too_long;
  too_long.AppendField(F(adChar, 1));
  too_long.AppendRow({Variant("ab")});
  Recordset not_1252;
  not_1252.AppendField(F(adVarChar, 10));
  not_1252.AppendRow({Variant("日本")});
  Recordset bad_guid;
  bad_guid.AppendField(F(adGUID, 16));
  bad_guid.AppendRow({Variant("{no}")});
  for (const Recordset* bad : {&too_long, &not_1252, &bad_guid}) {
    try {
      SaveRecordsetAdtg(*bad);
      ADD_FAILURE();
    } catch (const RecordsetError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("No se puede guardar el valor del campo (C): "))
          << e.what();
    }
  }
}

// ---------------------------------------------------------------- other writers

TEST(RecordsetAdtgTest, BigEndianAndUnicodeTablegramsOpen) {
  // Nombre (single-byte text of 10) and Id (integer); the single-byte text
  // travels in UTF-16 because the header's Unicode flag is 1.
  const std::string big_endian_unicode = Hex(R"(
      01 07 54 47 21 00 00 01 01
      02 00 19 B6 92 F2 3F 04 B2 CF 11 8D 23 00 AA 00 5F FE 58 01 00 00 00 00 00 00 00 01
      03 00 21 D2 AD 63 F6 02 EB CF 11 B0 E3 00 AA 00 3F 00 0F 00 00 00 00 02 00 02 00 00
      00 00 00 00 00 00 00 01
      10 00 00
      06 00 29 80 01 00 00 01 00 06 00 4E 00 6F 00 6D 00 62 00 72 00 65 00 81 00 00 00 0A
      00 00 00 00 00 00 00 00 00 00 00 60 00 00 FF FF
      06 00 21 80 01 00 00 02 00 02 00 49 00 64 00 03 00 00 00 04 00 00 00 00 00 00 00 00
      00 00 00 60 00 00 FF FF
      07 FF 04 00 41 00 F1 01 02 03 04
      0F)");
  Recordset rs = OpenRecordset(big_endian_unicode);
  ASSERT_EQ(rs.FieldCount(), 2u);
  EXPECT_EQ(rs.Field(0).type, adVarChar);
  EXPECT_EQ(rs.Value("Nombre").ToText(), "Añ");
  EXPECT_EQ(rs.Value("Id").ToInt32(), 0x01020304);
}

// ---------------------------------------------------------------- refusals

TEST(RecordsetAdtgTest, BadInputIsRefusedWithAClearError) {
  const std::string valid = Hex(kHeader) + Result(2, 0, 1) + Hex(kIdNombreColumns) +
                            Hex("07 FF 01 00 00 00 06 41 00 6E 00 61 00 0F");
  struct Case {
    const char* name;
    std::string bytes;
    const char* detail;
  };
  std::string huge_text = valid;
  // The row's text claims 255 bytes where six remain.
  huge_text[huge_text.size() - 8] = '\xFF';
  std::string long_prefix = Hex(kHeader) + Result(1, 0, 1) + Hex(R"(
      06 21 00 80 01 00 01 00 02 00 49 00 64 00 82 00 FF FF FF FF 00 00 00 00 00 00 00 00
      60 00 00 00 00 00 FF FF 07 FF FF FF FF 7F 41 00 0F)");
  std::string chapter = Hex(kHeader) + Result(1, 0, 0) + Hex(R"(
      06 21 00 80 01 00 01 00 02 00 49 00 64 00 88 00 04 00 00 00 00 00 00 00 00 00 00 00
      60 20 00 00 00 00 FF FF 0F)");
  const Case cases[] = {
      {"text", "Id;Nombre\n1;Ana\n", "no es un tablegrama ADTG"},
      {"empty", "", "no es un tablegrama ADTG"},
      {"bad byte order", Hex("01 07 54 47 21 00 00 07 00"), "orden de bytes desconocido (7)"},
      {"no end", valid.substr(0, valid.size() - 1),
       "faltan datos en las filas (falta la marca de fin)"},
      {"text past the end", huge_text, "faltan datos en un valor"},
      {"length past the end", long_prefix, "faltan datos en un valor"},
      {"hierarchy", chapter, "los conjuntos de registros jerárquicos no se admiten (campo Id)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OpenRecordsetAdtg(c.bytes);
      ADD_FAILURE();
    } catch (const RecordsetError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("El conjunto de registros persistido no es válido: ") + c.detail);
    }
  }
  // Every cut of a valid tablegram is refused, none crashes.
  for (size_t n = 0; n + 1 < valid.size(); ++n) {
    EXPECT_THROW(OpenRecordsetAdtg(valid.substr(0, n)), RecordsetError) << n;
  }
}

// ---------------------------------------------------------------- the entry point

TEST(RecordsetPersistTest, OpensEitherFormatByItsFirstBytes) {
  Recordset rs = IdNombre();
  rs.AppendRow({Variant(7), Variant("Ñu")});
  const std::string adtg = SaveRecordset(rs, RecordsetFormat::kAdtg);
  const std::string xml = SaveRecordset(rs, RecordsetFormat::kXml);
  EXPECT_EQ(DetectRecordsetFormat(adtg), RecordsetFormat::kAdtg);
  EXPECT_EQ(DetectRecordsetFormat(xml), RecordsetFormat::kXml);
  EXPECT_EQ(DetectRecordsetFormat("\xEF\xBB\xBF \n<xml/>"), RecordsetFormat::kXml);
  EXPECT_EQ(DetectRecordsetFormat("Id,Nombre"), std::nullopt);
  ExpectSameRecordset(OpenRecordset(adtg), rs);
  ExpectSameRecordset(OpenRecordset(xml), rs);
  try {
    OpenRecordset("Id,Nombre\n");
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_STREQ(e.what(),
                 "El conjunto de registros persistido no es válido: no es un tablegrama ADTG ni un "
                 "documento XML");
  }
}

TEST(RecordsetPersistTest, FilesAreWrittenInTheFormatAskedAndReadInBoth) {
  test::TempRoot root;
  Recordset rs = IdNombre();
  rs.AppendRow({Variant(7), Variant("Ñu")});
  SaveRecordsetFile(rs, root / "Files.rs", RecordsetFormat::kAdtg);
  SaveRecordsetFile(rs, root / "Files.xml", RecordsetFormat::kXml);
  EXPECT_TRUE(LooksLikeAdtg(test::ReadFile(root / "Files.rs")));
  ExpectSameRecordset(OpenRecordsetFile(root / "Files.rs"), rs);
  ExpectSameRecordset(OpenRecordsetFile(root / "Files.xml"), rs);
  try {
    OpenRecordsetFile(root / "nada.rs");
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_EQ(e.what(), "No se pudo abrir el archivo " + (root / "nada.rs").string());
  }
  EXPECT_THROW(SaveRecordsetFile(rs, root / "no" / "x.rs", RecordsetFormat::kAdtg), RecordsetError);
}

}  // namespace
}  // namespace orvex
