#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {
namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// One key holding one value, formatted.
std::string FormatOne(const std::string& name, const RegValue& value) {
  RegKey key("X");
  key.SetValue(name, value);
  return FormatRegFile(key, "HKEY_LOCAL_MACHINE\\Software\\X");
}

struct FormatCase {
  const char* what;
  std::string name;
  RegValue value;
  std::string line;  // the value's line(s) in the file
};

TEST(RegFileTest, EveryTypeFormatsAsRegeditAndParsesBack) {
  const FormatCase cases[] = {
      {"plain text", "Texto", RegValue::String("hola"), "\"Texto\"=\"hola\"\n"},
      {"escapes", "Ruta", RegValue::String("C:\\Prog \"x\""), "\"Ruta\"=\"C:\\\\Prog \\\"x\\\"\"\n"},
      {"name with escapes", "a\\\"b", RegValue::String(""), "\"a\\\\\\\"b\"=\"\"\n"},
      {"default value", "", RegValue::String("d"), "@=\"d\"\n"},
      {"non-ASCII text stays UTF-8", "Año", RegValue::String("Señal"), "\"Año\"=\"Señal\"\n"},
      {"text with a tab stays quoted", "t", RegValue::String("a\tb"), "\"t\"=\"a\tb\"\n"},
      {"multi-line text as hex(1)", "m", RegValue::String("a\r\nb"),
       "\"m\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n"},
      {"expandable text", "e", RegValue::ExpandString("%A%"), "\"e\"=hex(2):25,00,41,00,25,00,00,00\n"},
      {"dword", "d", RegValue::Dword(31), "\"d\"=dword:0000001f\n"},
      {"largest dword", "d", RegValue::Dword(0xFFFFFFFF), "\"d\"=dword:ffffffff\n"},
      {"qword", "q", RegValue::Qword(0x0102030405060708ULL), "\"q\"=hex(b):08,07,06,05,04,03,02,01\n"},
      {"binary", "b", RegValue::Binary({0x00, 0xAB, 0x10}), "\"b\"=hex:00,ab,10\n"},
      {"empty binary", "b", RegValue::Binary({}), "\"b\"=hex:\n"},
      {"multi text", "l", RegValue::MultiString({"a", "b"}), "\"l\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"},
      {"empty multi text", "l", RegValue::MultiString({}), "\"l\"=hex(7):00,00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = FormatOne(c.name, c.value);
    EXPECT_EQ(text, kHeader + "[HKEY_LOCAL_MACHINE\\Software\\X]\n" + c.line + "\n");
    auto entries = ParseRegFile(text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key, "HKEY_LOCAL_MACHINE\\Software\\X");
    ASSERT_EQ(entries[0].items.size(), 1u);
    EXPECT_EQ(entries[0].items[0].name, c.name);
    EXPECT_EQ(entries[0].items[0].value, c.value);
  }
}

TEST(RegFileTest, LongHexDataIsWrappedAndJoinedAgain) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<uint8_t>(i));
  RegValue value = RegValue::Binary(bytes);
  std::string text = FormatOne("ConnectionStream", value);
  auto lines = Split(text, '\n');
  int continued = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 80u) << lines[i];
    if (!lines[i].empty() && lines[i].back() == '\\') {
      ++continued;
      EXPECT_EQ(lines[i].substr(lines[i].size() - 2), ",\\");
      EXPECT_EQ(lines[i + 1].substr(0, 2), "  ");
    }
  }
  EXPECT_GE(continued, 7);
  auto entries = ParseRegFile(text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].items[0].value, value);
}

TEST(RegFileTest, KeysNestedEmptyAndSortedWithoutCase) {
  RegKey top("Orvex");
  top.Create("velmo\\1234").SetValue("Port", RegValue::Dword(2006));
  top.Create("Dravo2000");
  top.Create("Velmo\\0001");  // joins "velmo" whatever the case
  std::string text = FormatRegFile(top, "HKEY_LOCAL_MACHINE\\Software\\Orvex");
  EXPECT_EQ(text, kHeader +
                      "[HKEY_LOCAL_MACHINE\\Software\\Orvex]\n\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Orvex\\Dravo2000]\n\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Orvex\\velmo]\n\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Orvex\\velmo\\0001]\n\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Orvex\\velmo\\1234]\n"
                      "\"Port\"=dword:000007d6\n\n");
}

TEST(RegFileTest, NamesThatCannotBeWrittenAreRefused) {
  RegKey key("X");
  key.SetValue("a\nb", RegValue::String("x"));
  EXPECT_THROW(FormatRegFile(key, "HKEY_LOCAL_MACHINE\\X"), RegistryError);
  RegKey key2("X");
  key2.Child("a\rb");
  EXPECT_THROW(FormatRegFile(key2, "HKEY_LOCAL_MACHINE\\X"), RegistryError);
}

std::string Utf16LeWithBom(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : Utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(RegFileTest, ReadsRegeditUtf16WithCrlf) {
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\Orvex\\Velmo\\1234]\r\n"
      "\"Descripción\"=\"Compañía\"\r\n"
      "\"Lista\"=hex(7):61,00,00,00,62,00,\\\r\n"
      "  00,00,00,00\r\n"
      "@=dword:00000001\r\n\r\n";
  auto entries = ParseRegFile(Utf16LeWithBom(text));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "HKEY_CURRENT_USER\\Software\\Orvex\\Velmo\\1234");
  ASSERT_EQ(entries[0].items.size(), 3u);
  EXPECT_EQ(entries[0].items[0].name, "Descripción");
  EXPECT_EQ(entries[0].items[0].value, RegValue::String("Compañía"));
  EXPECT_EQ(entries[0].items[1].value, RegValue::MultiString({"a", "b"}));
  EXPECT_EQ(entries[0].items[2].name, "");
  EXPECT_EQ(entries[0].items[2].value, RegValue::Dword(1));
}

TEST(RegFileTest, ReadsRegedit4WithEightBitText) {
  // Latin-1 bytes, as the old format was written in the ANSI code page.
  std::string text =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n"
      "\"Nombre\"=\"Espa\xF1" "a\"\r\n"
      "\"Ruta\"=hex(2):25,41,25,00\r\n"
      "\"Lista\"=hex(7):61,00,62,63,00,00\r\n";
  auto entries = ParseRegFile(text);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].items.size(), 3u);
  EXPECT_EQ(entries[0].items[0].value, RegValue::String("España"));
  EXPECT_EQ(entries[0].items[1].value, RegValue::ExpandString("%A%"));
  EXPECT_EQ(entries[0].items[2].value, RegValue::MultiString({"a", "bc"}));
}

TEST(RegFileTest, ReadsDeletionsCommentsAndAnyHexType) {
  std::string text = kHeader +
                     "; a comment\n"
                     "[-HKEY_LOCAL_MACHINE\\Software\\Old]\n"
                     "[HKLM\\Software\\A]\n"
                     "\"Gone\"=-\n"
                     "\"None\"=hex(0):01,02\n"
                     "\"Dw\"=hex(4):1f,00,00,00\n"
                     "\"Sz\"=hex(1):41,00,00,00\n"
                     "\"Short\"=dword:1F\n";
  auto entries = ParseRegFile(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].delete_key);
  EXPECT_EQ(entries[0].line, 4);
  EXPECT_EQ(entries[0].key, "HKEY_LOCAL_MACHINE\\Software\\Old");
  const auto& items = entries[1].items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_FALSE(items[0].value.has_value());
  EXPECT_EQ(static_cast<uint32_t>(items[1].value->type), 0u);
  EXPECT_EQ(items[1].value->bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(items[2].value, RegValue::Dword(31));
  EXPECT_EQ(items[3].value, RegValue::String("A"));
  EXPECT_EQ(items[4].value, RegValue::Dword(31));
  // A type we keep as it came is written back as it came.
  RegKey key("A");
  key.SetValue("None", *items[1].value);
  EXPECT_NE(FormatRegFile(key, "HKEY_LOCAL_MACHINE\\A").find("\"None\"=hex(0):01,02\n"), std::string::npos);
}

TEST(RegFileTest, MalformedInputIsRefusedNamingTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string key = "[HKEY_LOCAL_MACHINE\\A]\n";
  const Case cases[] = {
      {"", "línea 1: falta la cabecera \"Windows Registry Editor Version 5.00\""},
      {"Windows Registry Editor Version 4.00\n", "línea 1: falta la cabecera"},
      {kHeader + "\"a\"=\"b\"\n", "línea 3: valor fuera de una clave"},
      {kHeader + "[HKEY_USERS\\A]\n", "línea 3: clave no válida: HKEY_USERS\\A"},
      {kHeader + "[HKEY_LOCAL_MACHINE\\A\n", "línea 3: clave no válida"},
      {kHeader + "[-HKEY_LOCAL_MACHINE]\n", "línea 3: no se puede eliminar una clave raíz"},
      {kHeader + key + "\"a\"=\"b\n", "línea 4: falta la comilla de cierre"},
      {kHeader + key + "\"a\"=\"b\\n\"\n", "línea 4: secuencia de escape no válida"},
      {kHeader + key + "\"a\"=\"b\" x\n", "línea 4: texto sobrante después del valor"},
      {kHeader + key + "\"a\"\"b\"\n", "línea 4: falta el signo ="},
      {kHeader + key + "\"a\"=dword:123456789\n", "línea 4: valor DWORD no válido"},
      {kHeader + key + "\"a\"=dword:xyz\n", "línea 4: valor DWORD no válido"},
      {kHeader + key + "\"a\"=hex:01,zz\n", "línea 4: datos hexadecimales no válidos"},
      {kHeader + key + "\"a\"=hex:01,,02\n", "línea 4: datos hexadecimales no válidos"},
      {kHeader + key + "\"a\"=hex(q):01\n", "línea 4: tipo hexadecimal no válido"},
      {kHeader + key + "\"a\"=hex(b):01,02\n", "línea 4: un valor QWORD ocupa 8 bytes"},
      {kHeader + key + "\"a\"=hex(1):41\n", "línea 4: texto UTF-16 de longitud impar"},
      {kHeader + key + "\"a\"=hex:01,\\", "línea 4: el valor termina en una línea de continuación"},
      {kHeader + key + "\"a\"=texto\n", "línea 4: valor no válido"},
      {kHeader + key + "\n\nbasura\n", "línea 6: línea no válida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseRegFile(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const RegistryError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
    }
  }
}

TEST(RegFileTest, SplitRootPathKnowsLongAndShortRootNames) {
  struct Case {
    std::string path;
    RootKey root;
    std::string below;
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\Software\\X", RootKey::kLocalMachine, "Software\\X"},
      {"hklm\\Software\\X\\", RootKey::kLocalMachine, "Software\\X"},
      {"HKCU", RootKey::kCurrentUser, ""},
      {"HKEY_CURRENT_USER\\A", RootKey::kCurrentUser, "A"},
      {"HKCR\\.txt", RootKey::kClassesRoot, ".txt"},
      {"\\HKEY_CLASSES_ROOT\\CLSID", RootKey::kClassesRoot, "CLSID"},
  };
  for (const auto& c : cases) {
    auto [root, below] = SplitRootPath(c.path);
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(below, c.below) << c.path;
  }
  try {
    SplitRootPath("HKU\\X");
    ADD_FAILURE();
  } catch (const RegistryError& e) {
    EXPECT_STREQ(e.what(), "Clave raíz no válida: HKU");
  }
}

}  // namespace
}  // namespace orvex
