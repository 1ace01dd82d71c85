/*
 * Tests reading and writing the XML rowset form. In this form a schema section declares the
 * fields, and a data section holds one element per row with the values as attributes.
 * OpenRecordsetXml and OpenRecordsetXmlFile parse it. SaveRecordsetXml, SaveRecordsetXmlBytes and
 * SaveRecordsetXmlFile write it. A hand-written fixture checks field types, sizes, attributes and
 * values, and a golden file checks the saved bytes exactly. Every data type round-trips with
 * full-range values, Nulls and empty texts. Other tests cover names that are not XML names, saving
 * a filtered recordset, file errors, the exact messages for bad documents, accepted datatype
 * spellings, and values that cannot be saved.
 */
#include "platform/data/recordset_xml.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

// The time parts default to zero, so Date(y, m, d) is midnight.
double Date(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  DateParts p;
  p.year = y, p.month = m, p.day = d, p.hour = h, p.minute = n, p.second = s, p.millisecond = ms;
  return EncodeDate(p);
}

std::string Fixture(const std::string& name) {
  // The path starts from ORVEX_SOURCE_DIR, so it does not depend on the directory the tests run
  // in.
  return std::string(ORVEX_SOURCE_DIR) + "/tests/platform/data/fixtures/" + name;
}

TEST(RecordsetXmlTest, HandWrittenFileOpensWithItsFieldsAndValues) {
  Recordset rs = OpenRecordsetXmlFile(Fixture("files_list.xml"));
  ASSERT_EQ(rs.FieldCount(), 10u);
  struct Expected {
    const char* name;
    DataType type;
    int32_t size;
  };
  const Expected fields[] = {
      {"IdArchivo", adInteger, 4},   {"NombreArchivo", adVarWChar, 50}, {"TipoGrupo", adVarChar, 30},
      {"NumeroModulo", adSmallInt, 2}, {"Fecha de Alta", adDate, 16},   {"Registrable", adBoolean, 2},
      {"Precio", adCurrency, 8},     {"Version", adDouble, 8},          {"ClassGUID", adGUID, 16},
      {"Firma", adVarBinary, 8},
  };
  for (size_t i = 0; i < rs.FieldCount(); ++i) {
    EXPECT_EQ(rs.Field(i).name, fields[i].name);
    EXPECT_EQ(rs.Field(i).type, fields[i].type) << fields[i].name;
    EXPECT_EQ(rs.Field(i).defined_size, fields[i].size) << fields[i].name;
  }
  // A non-null integer key has the fixed and unknown-updatable attributes, while a text field is
  // also nullable.
  EXPECT_EQ(rs.Field(0).attributes, adFldFixed | adFldUnknownUpdatable);
  EXPECT_EQ(rs.Field(1).attributes, adFldIsNullable | adFldMayBeNull | adFldUnknownUpdatable);
  EXPECT_EQ(rs.Field(0).precision, 10);

  ASSERT_EQ(rs.RecordCount(), 3u);
  EXPECT_EQ(rs.AbsolutePosition(), 1);
  EXPECT_EQ(rs.Value("IdArchivo"), Variant(int32_t{1}));
  EXPECT_EQ(rs.Value("NombreArchivo"), Variant("VelmoCli.exe"));
  EXPECT_EQ(rs.Value("TipoGrupo"), Variant("PlataformaCliente"));
  EXPECT_EQ(rs.Value("NumeroModulo"), Variant::I2(0));
  EXPECT_EQ(rs.Value("Fecha de Alta"), Variant::Date(Date(2024, 1, 15, 10, 20, 30)));
  EXPECT_EQ(rs.Value("Registrable"), Variant(true));
  EXPECT_EQ(rs.Value("Precio"), Variant::Currency(125000));
  EXPECT_EQ(rs.Value("Version"), Variant(1.25));
  EXPECT_EQ(rs.Value("ClassGUID"), Variant("{384B8FC0-7666-4858-927F-552D2CCE74BA}"));
  EXPECT_EQ(rs.Value("Firma").ToBytes(), (std::vector<uint8_t>{0x00, 0xff, 0x10, 0xab}));
  rs.MoveNext();
  // An empty attribute value reads as empty text, while an absent one reads as Null.
  EXPECT_EQ(rs.Value("NombreArchivo"), Variant(""));
  EXPECT_EQ(rs.Value("NumeroModulo"), Variant::I2(-12));
  EXPECT_EQ(rs.Value("Registrable"), Variant(false));
  EXPECT_EQ(rs.Value("Precio"), Variant::Currency(-30000));
  EXPECT_TRUE(rs.Value("Version").IsNull());
  EXPECT_TRUE(rs.Value("Firma").IsNull());
  rs.MoveNext();
  // Entity-escaped markup characters and a line break in the attribute are decoded back to the
  // original text.
  EXPECT_EQ(rs.Value("NombreArchivo"), Variant("Tom & Jerry's <1>\nsegunda línea"));
  EXPECT_TRUE(rs.Value("TipoGrupo").IsNull());
  // The loaded recordset filters like any other, matching text without regard to case.
  rs.SetFilter("TipoGrupo = 'plataformamodulo'");
  EXPECT_EQ(rs.RecordCount(), 1u);
}

TEST(RecordsetXmlTest, SavedBytesMatchTheHandWrittenForm) {
  Recordset rs;
  FieldInfo id{"Id", adInteger, 4, adFldUnknownUpdatable | adFldKeyColumn | adFldFixed, 10, 0};
  FieldInfo name{"Nombre Completo", adVarWChar, 20, adFldIsNullable | adFldMayBeNull, 0, 0};
  FieldInfo since{"Alta", adDBTimeStamp, 16, adFldIsNullable | adFldMayBeNull, 23, 3};
  FieldInfo price{"Precio", adCurrency, 8, adFldIsNullable | adFldMayBeNull, 19, 0};
  for (const FieldInfo& f : {id, name, since, price}) rs.AppendField(f);
  rs.AppendRow({Variant(int32_t{1}), Variant("Ana & 'Bea'"), Variant::Date(Date(2024, 1, 15, 10, 20, 30)),
                Variant::Currency(125000)});
  rs.AppendRow({Variant(int32_t{2}), Variant::Null(), Variant::Null(), Variant::Currency(-30000)});
  const std::string golden = test::ReadFile(Fixture("saved_small.xml"));
  ASSERT_FALSE(golden.empty());
  // The saved output is compared byte for byte, so any change in the writer's attribute order,
  // quoting or spacing breaks this test. The golden text must then read back to the same fields
  // and values.
  EXPECT_EQ(SaveRecordsetXml(rs), golden);
  Recordset back = OpenRecordsetXml(golden);
  EXPECT_EQ(back.Fields(), rs.Fields());
  EXPECT_TRUE(std::ranges::equal(back.VisibleRow(0), rs.VisibleRow(0)));
  EXPECT_TRUE(std::ranges::equal(back.VisibleRow(1), rs.VisibleRow(1)));
}

// One field of every data type.
Recordset EveryType() {
  Recordset rs;
  // Thirty types, each with its defined size. Names are "f" plus the numeric type code, so they
  // are valid XML names. Fixed-length and long types get the matching attribute flag, and decimal
  // and numeric get precision 19 and scale 4.
  const std::pair<DataType, int32_t> types[] = {
      {adSmallInt, 2},  {adInteger, 4},  {adSingle, 4},     {adDouble, 8},          {adCurrency, 8},
      {adDate, 16},     {adDBDate, 6},   {adDBTime, 6},     {adDBTimeStamp, 16},    {adBSTR, 0},
      {adBoolean, 2},   {adVariant, 0},  {adDecimal, 19},   {adNumeric, 19},        {adTinyInt, 1},
      {adUnsignedTinyInt, 1}, {adUnsignedSmallInt, 2}, {adUnsignedInt, 4}, {adBigInt, 8},
      {adUnsignedBigInt, 8}, {adGUID, 16}, {adBinary, 4}, {adVarBinary, 10}, {adLongVarBinary, 2147483647},
      {adChar, 3},      {adVarChar, 20}, {adLongVarChar, 2147483647}, {adWChar, 3}, {adVarWChar, 20},
      {adLongVarWChar, 1073741823},
  };
  for (auto [type, size] : types) {
    FieldInfo f;
    f.name = "f" + std::to_string(int(type));
    f.type = type;
    f.defined_size = size;
    if (type == adChar || type == adWChar || type == adBinary) f.attributes |= adFldFixed;
    if (type == adLongVarChar || type == adLongVarWChar || type == adLongVarBinary) f.attributes |= adFldLong;
    if (type == adDecimal || type == adNumeric) {
      f.precision = 19;
      f.scale = 4;
    }
    rs.AppendField(f);
  }
  return rs;
}

std::vector<Variant> FullRow() {
  // The values line up by position with EveryType's fields. They include the minimum int16 and
  // int64, the maximum int32 and uint64, a leap-day time with milliseconds, and a time-only value
  // on 1899-12-30. An empty byte array is included, along with texts holding markup characters,
  // quotes, 5000 characters, tab, CR and LF, and a control character, all of which must survive
  // the round trip.
  return {Variant::I2(-32768), Variant(int32_t{2147483647}), Variant::R4(1.1f), Variant(0.1),
          Variant::Currency(-9223372036854775807LL), Variant::Date(Date(2024, 2, 29, 23, 59, 59, 123)),
          Variant::Date(Date(1850, 6, 1)), Variant::Date(Date(1899, 12, 30, 7, 8, 9)),
          Variant::Date(Date(2001, 1, 1, 0, 0, 1)), Variant("bstr <&>"), Variant(true), Variant("variante"),
          Variant::Dec(Decimal::FromText("-123456789012345.6789")), Variant::Dec(Decimal::FromText("0.0001")),
          Variant::I1(-128), Variant::UI1(255), Variant::UI2(65535), Variant::UI4(4294967295u),
          Variant(int64_t{-9223372036854775807LL - 1}), Variant::UI8(18446744073709551615ULL),
          Variant("{00000555-0000-0010-8000-00AA006D2EA4}"), Variant::Bytes({1, 2, 3, 4}),
          Variant::Bytes({0, 255}), Variant::Bytes({}), Variant("abc"), Variant("ñandú \"q\" 'a'"),
          Variant(std::string(5000, 'x')), Variant("\t\r\n"), Variant("línea\r\nsiguiente"),
          Variant("\x01 control")};
}

TEST(RecordsetXmlTest, EveryTypeRoundTripsWithNullsAndEmptyTexts) {
  Recordset rs = EveryType();
  rs.AppendRow(FullRow());
  rs.AppendRow(std::vector<Variant>(rs.FieldCount(), Variant::Null()));
  // The third row puts "" in every field that holds strings and Null in the others, to show empty
  // text is not read back as Null.
  std::vector<Variant> empties(rs.FieldCount(), Variant::Null());
  for (size_t i = 0; i < rs.FieldCount(); ++i) {
    if (FieldVariantType(rs.Field(i).type) == VT_BSTR || rs.Field(i).type == adVariant) empties[i] = Variant("");
  }
  rs.AppendRow(empties);

  Recordset back = OpenRecordsetXml(SaveRecordsetXml(rs));
  ASSERT_EQ(back.Fields(), rs.Fields());
  ASSERT_EQ(back.RecordCount(), 3u);
  for (size_t r = 0; r < 3; ++r) {
    for (size_t i = 0; i < rs.FieldCount(); ++i) {
      EXPECT_EQ(back.VisibleRow(r)[i], rs.VisibleRow(r)[i]) << "row " << r << " field " << rs.Field(i).name;
    }
  }
  // Byte buffers give the same.
  Recordset from_bytes = OpenRecordsetXml(SaveRecordsetXmlBytes(rs));
  // Reading the byte-buffer form must give the same values as the string form.
  EXPECT_TRUE(std::ranges::equal(from_bytes.VisibleRow(0), rs.VisibleRow(0)));
}

TEST(RecordsetXmlTest, NamesThatAreNotXmlNamesAreMapped) {
  Recordset rs;
  rs.AppendField("Fecha de Alta", adInteger);
  rs.AppendField("1abc", adInteger);
  rs.AppendField("c0", adInteger);
  rs.AppendField("a:b", adInteger);
  rs.AppendRow({Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3}), Variant(int32_t{4})});
  std::string xml = SaveRecordsetXml(rs);
  // The first field's generated name is c0_ rather than c0, which the third field already uses as
  // its own name. The original name is kept in rs:name.
  EXPECT_NE(xml.find("name='c0_' rs:name='Fecha de Alta'"), std::string::npos) << xml;
  EXPECT_NE(xml.find("name='c1' rs:name='1abc'"), std::string::npos);
  Recordset back = OpenRecordsetXml(xml);
  EXPECT_EQ(back.Fields(), rs.Fields());
  EXPECT_TRUE(std::ranges::equal(back.VisibleRow(0), rs.VisibleRow(0)));
}

TEST(RecordsetXmlTest, SavingAFilteredRecordsetSavesTheVisibleRows) {
  Recordset rs;
  rs.AppendField("Id", adInteger);
  for (int32_t i = 1; i <= 5; ++i) rs.AppendRow({Variant(i)});
  rs.SetFilter("Id > 3");
  test::TempRoot root;
  // Only the visible rows 4 and 5 are saved, and the reloaded recordset has no filter.
  SaveRecordsetXmlFile(rs, root / "Files.rs");
  Recordset back = OpenRecordsetXmlFile(root / "Files.rs");
  ASSERT_EQ(back.RecordCount(), 2u);
  EXPECT_EQ(back.Value("Id").ToInt32(), 4);
  EXPECT_EQ(back.Filter(), "");
  EXPECT_EQ(rs.RecordCount(), 2u);  // the original keeps its filter
}

TEST(RecordsetXmlTest, FileErrors) {
  test::TempRoot root;
  try {
    OpenRecordsetXmlFile(root / "nada.rs");
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_EQ(e.what(), "No se pudo abrir el archivo " + (root / "nada.rs").string());
  }
  Recordset rs;
  rs.AppendField("Id", adInteger);
  try {
    // Saving into a directory that does not exist is an error; the path appears in the message.
    SaveRecordsetXmlFile(rs, root / "no" / "existe" / "x.rs");
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_EQ(e.what(), "No se pudo guardar el conjunto de registros en " + (root / "no" / "existe" / "x.rs").string());
  }
}

std::string Document(const std::string& schema, const std::string& data) {
  // The root element carries the four namespace declarations the reader requires, with the field
  // declarations inside the row element type.
  return "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
         "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' xmlns:rs='urn:schemas-microsoft-com:rowset' "
         "xmlns:z='#RowsetSchema'><s:Schema id='RowsetSchema'><s:ElementType name='row' content='eltOnly'>" +
         schema + "</s:ElementType></s:Schema><rs:data>" + data + "</rs:data></xml>";
}

const std::string kIdField =
    "<s:AttributeType name='Id' rs:number='1'><s:datatype dt:type='int' dt:maxLength='4'/></s:AttributeType>";

TEST(RecordsetXmlTest, BadInputIsRefusedWithAClearError) {
  const std::string prefix = "El conjunto de registros persistido no es válido: ";
  struct Case {
    std::string input;
    std::string message;
  };
  // Every message starts with the common prefix. Malformed XML reports the parser's text and an
  // offset. Duplicate field names are found without regard to case. Row numbers are 1-based.
  // 99999999999 is out of range for a 32-bit field. Field numbers must begin at 1 and follow each
  // other. A negative maxLength is refused.
  std::vector<Case> cases = {
      {"", "XML mal formado (No document element found, posición 0)"},
      {"<xml><rs:data>", "XML mal formado (Start-end tags mismatch, posición 13)"},
      {"<rowset/>", "el elemento raíz no es <xml>"},
      {"<xml/>", "faltan las declaraciones de los espacios de nombres del esquema"},
      {"<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
           "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' xmlns:rs='urn:schemas-microsoft-com:rowset' "
           "xmlns:z='#RowsetSchema'><rs:data/></xml>",
       "falta el esquema"},
      {Document("", ""), "el esquema no tiene campos"},
      {Document("<s:AttributeType name='Id'><s:datatype dt:type='money'/></s:AttributeType>", ""),
       "tipo de dato desconocido (money) del campo (Id)"},
      {Document("<s:AttributeType name='Id'/>", ""), "falta el tipo de dato del campo (Id)"},
      {Document("<s:AttributeType><s:datatype dt:type='int'/></s:AttributeType>", ""),
       "un campo del esquema no tiene nombre"},
      {Document(kIdField + "<s:AttributeType name='ID' rs:number='2'><s:datatype dt:type='int'/></s:AttributeType>",
                ""),
       "El campo (ID) ya existe"},
      {Document(kIdField, "<z:row Id='1'/><z:row Otro='2'/>"),
       "el atributo (Otro) de la fila 2 no pertenece al esquema"},
      {Document(kIdField, "<z:row Id='uno'/>"), "valor no válido (uno) del campo (Id) en la fila 1"},
      {Document(kIdField, "<z:row Id='99999999999'/>"), "valor no válido (99999999999) del campo (Id) en la fila 1"},
      {Document(kIdField, "<z:fila Id='1'/>"), "elemento inesperado (z:fila) en los datos"},
      {Document("<s:AttributeType name='Id' rs:number='2'><s:datatype dt:type='int'/></s:AttributeType>", ""),
       "los números de los campos no son correlativos"},
      {Document("<s:AttributeType name='Id'><s:datatype dt:type='int' dt:maxLength='-4'/></s:AttributeType>", ""),
       "valor no válido (-4) en la definición del campo (Id)"},
  };
  for (const Case& c : cases) {
    try {
      OpenRecordsetXml(c.input);
      ADD_FAILURE() << "no error for " << c.input;
    } catch (const RecordsetError& e) {
      EXPECT_EQ(e.what(), prefix + c.message) << c.input;
    }
  }
  // A well-formed document with pending insertions reads them as rows.
  Recordset pending = OpenRecordsetXml(Document(kIdField, "<z:row Id='1'/><rs:insert><z:row Id='2'/></rs:insert>"));
  EXPECT_EQ(pending.RecordCount(), 2u);
}

TEST(RecordsetXmlTest, TypeFormsAreRead) {
  struct Case {
    std::string datatype;
    DataType type;
    std::string value;
    Variant expected;
  };
  std::vector<Case> cases = {
      {"dt:type='number' rs:dbtype='currency'", adCurrency, "1.5", Variant::Currency(15000)},
      {"dt:type='i8' rs:dbtype='currency'", adCurrency, "-2", Variant::Currency(-20000)},
      {"dt:type='i8'", adBigInt, "12", Variant::I8(12)},
      {"dt:type='number'", adDecimal, "3.25", Variant::Dec(Decimal::FromText("3.25"))},
      {"dt:type='i4'", adInteger, "7", Variant(int32_t{7})},
      {"dt:type='r8'", adDouble, "2.5", Variant(2.5)},
      {"dt:type='boolean'", adBoolean, "1", Variant(true)},
      {"dt:type='boolean'", adBoolean, "false", Variant(false)},
      {"dt:type='dateTime'", adDate, "2024-01-15T10:20:30.250", Variant::Date(Date(2024, 1, 15, 10, 20, 30, 250))},
      {"dt:type='date'", adDBDate, "2024-01-15", Variant::Date(Date(2024, 1, 15))},
      {"dt:type='time'", adDBTime, "10:20:30", Variant::Date(Date(1899, 12, 30, 10, 20, 30))},
      {"dt:type='string' rs:dbtype='str' rs:long='true'", adLongVarChar, "x", Variant("x")},
      {"dt:type='string' rs:fixedlength='true'", adWChar, "x", Variant("x")},
      {"dt:type='bin.hex' rs:fixedlength='true'", adBinary, "0A0b", Variant::Bytes({10, 11})},
      {"dt:type='ui8'", adUnsignedBigInt, "18446744073709551615", Variant::UI8(18446744073709551615ULL)},
  };
  for (const Case& c : cases) {
    Recordset rs = OpenRecordsetXml(Document(
        "<s:AttributeType name='V' rs:number='1'><s:datatype " + c.datatype + "/></s:AttributeType>",
        "<z:row V='" + c.value + "'/>"));
    EXPECT_EQ(rs.Field(0).type, c.type) << c.datatype;
    EXPECT_EQ(rs.Value("V"), c.expected) << c.datatype;
  }
}

TEST(RecordsetXmlTest, ValuesThatCannotBeSavedAreRefused) {
  Recordset rs;
  rs.AppendField("Dato", adVariant);
  // A null dispatch value cannot be converted to text, so saving fails with a message naming the
  // field.
  rs.AppendRow({Variant::Dispatch(nullptr)});
  try {
    SaveRecordsetXml(rs);
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_STREQ(e.what(),
                 "No se puede guardar el valor del campo (Dato): No se puede convertir el tipo (Dispatch) al tipo "
                 "(String)");
  }
  Recordset nul;
  nul.AppendField("Texto", adVarWChar);
  // The length constructor is needed to keep the embedded NUL; a plain literal would end at it.
  nul.AppendRow({Variant(std::string("a\0b", 3))});
  try {
    SaveRecordsetXml(nul);
    ADD_FAILURE();
  } catch (const RecordsetError& e) {
    EXPECT_STREQ(e.what(), "No se puede guardar el valor del campo (Texto): el texto contiene un carácter nulo");
  }
}

}  // namespace
}  // namespace orvex
