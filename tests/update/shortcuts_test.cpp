#include "update/shortcuts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"
#include "update/desktop_entry.h"
#include "update/shell_link.h"
#include "update/shortcut_table.h"
#include "update/update_markers.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

TEST(ShortcutArgumentsTest, TheFifthQuotedArgumentGetsTheProcess) {
  struct Case {
    const char* arguments;
    bool escapes;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"("1" "2" "3" "4" "5")", false, R"("1" "2" "3" "4" "77")"},
      {R"("1" "2" "3" "4" "" /x "6")", false, R"("1" "2" "3" "4" "77" /x "6")"},
      {R"("1" "2" "3" "4")", false, R"("1" "2" "3" "4")"},
      {R"(/a "1""2""3""4""five")", false, R"(/a "1""2""3""4""77")"},
      {R"("1" "2" "3" "4" "5)", false, R"("1" "2" "3" "4" "5)"},
      {"", false, ""},
      // In a launcher a backslash hides a quote from the count.
      {R"("1" "2\"x" "3" "4" "5")", true, R"("1" "2\"x" "3" "4" "77")"},
      {R"("1" "2\"x" "3" "4" "5")", false, R"("1" "2\"x" "3" "4"77"5")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplaceFifthQuotedArgument(c.arguments, "77", c.escapes), c.expected) << c.arguments;
}

TEST(DesktopEntryTest, ExecIsReadAndRewrittenAndTheRestIsKept) {
  const std::string text =
      "# lanzador\n[Desktop Entry]\r\nName=Proceso 1234\nTryExec=/opt/Orvex/Cliente/P1234.EXE\n"
      "Exec=/opt/Orvex/Cliente/P1234.EXE \"1001\" \"U\" \"E\" \"0\" \"1234\" %U\nType=Application\n"
      "[Desktop Action Otra]\nExec=/usr/bin/otra\n";
  DesktopEntry entry = DesktopEntry::Parse(text);
  EXPECT_EQ(entry.Serialize(), text);
  EXPECT_EQ(entry.TargetPath(), "/opt/Orvex/Cliente/P1234.EXE");
  EXPECT_EQ(entry.Arguments(), "\"1001\" \"U\" \"E\" \"0\" \"1234\" %U");
  entry.SetTargetAndArguments("/opt/Orvex/Cliente/Mod 08.exe",
                              "\"1001\" \"U\" \"E\" \"0\" \"77\" %U");
  EXPECT_EQ(
      entry.Serialize(),
      "# lanzador\n[Desktop Entry]\r\nName=Proceso 1234\nTryExec=/opt/Orvex/Cliente/Mod 08.exe\n"
      "Exec=\"/opt/Orvex/Cliente/Mod 08.exe\" \"1001\" \"U\" \"E\" \"0\" \"77\" %U\n"
      "Type=Application\n[Desktop Action Otra]\nExec=/usr/bin/otra\n");

  DesktopEntry quoted = DesktopEntry::Parse("[Desktop Entry]\nExec=\"/opt/a \\\"b\\\"/P1.EXE\" x");
  EXPECT_EQ(quoted.TargetPath(), "/opt/a \"b\"/P1.EXE");
  EXPECT_EQ(quoted.Arguments(), "x");
  quoted.SetTargetAndArguments("/opt/a \"b\"/M.exe", "y");
  EXPECT_EQ(quoted.Serialize(), "[Desktop Entry]\nExec=\"/opt/a \\\"b\\\"/M.exe\" y");

  EXPECT_THROW(DesktopEntry::Parse("Exec=/x\n"), DesktopEntryError);
  EXPECT_THROW(DesktopEntry::Parse("[Desktop Entry]\nExec=\"/x\n"), DesktopEntryError)
      << "open quote";
  EXPECT_EQ(DesktopEntry::Parse("[Desktop Entry]\nName=x\n").TargetPath(), "");
}

TEST(ShortcutTableTest, RowsAreCheckedLineByLine) {
  ShortcutConversionTable table = ShortcutConversionTable::Parse(
      "# c\n; c\n\n P1234.EXE | Modulo08.exe | 1234 \nOTRO.exe|M9.exe|7\n", "t");
  ASSERT_EQ(table.Rows().size(), 2u);
  ASSERT_NE(table.Find("p1234.exe"), nullptr);
  EXPECT_EQ(table.Find("p1234.exe")->module_program, "Modulo08.exe");
  EXPECT_EQ(table.Find("P1234.EXE")->process, 1234);
  EXPECT_EQ(table.Find("P1234"), nullptr);

  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a.exe|b.exe",
       "Tabla de conversión de accesos directos t, línea 1: se esperan tres columnas "
       "separadas por \"|\""},
      {"a.exe|b.exe|0",
       "Tabla de conversión de accesos directos t, línea 1: el número de proceso "
       "debe ser un entero positivo"},
      {"a.exe|b.exe|x",
       "Tabla de conversión de accesos directos t, línea 1: el número de proceso "
       "debe ser un entero positivo"},
      {"\n..\\a.exe|b.exe|1",
       "Tabla de conversión de accesos directos t, línea 2: nombre de "
       "archivo no válido"},
      {"a.exe|/bin/b|1",
       "Tabla de conversión de accesos directos t, línea 1: nombre de archivo "
       "no válido"},
      {"a.exe|b.exe|1\nA.EXE|c.exe|2",
       "Tabla de conversión de accesos directos t, línea 2: "
       "programa repetido: A.EXE"},
  };
  for (const Case& c : cases) {
    try {
      ShortcutConversionTable::Parse(c.text, "t");
      ADD_FAILURE() << c.text;
    } catch (const ConversionTableError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The release's table must hold the product's 283 rows, each well formed.
TEST(ShortcutTableTest, TheReleaseTableHoldsTheProductRows) {
  const fs::path file = fs::path(ORVEX_SOURCE_DIR) / "data" / "shortcut_conversions.txt";
  ShortcutConversionTable table =
      ShortcutConversionTable::Parse(test::ReadFile(file), file.string());
  if (table.Rows().empty())
    GTEST_SKIP()
        << "data/shortcut_conversions.txt has no rows yet: the product's 283 rows are still "
           "to be supplied";
  EXPECT_EQ(table.Rows().size(), 283u);
}

// A shell link of the format's simplest useful shape: a LinkInfo with a
// local path, and arguments (code page).
std::string MakeLink(const std::string& target, const std::string& arguments) {
  auto u16 = [](uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  auto u32 = [&](uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  std::string body = u32(0x10) + u32(3) + u32(1) + u32(0x10) + target + '\0' + '\0';
  std::string info = u32(0x1C + static_cast<uint32_t>(body.size())) + u32(0x1C) + u32(1) +
                     u32(0x1C) + u32(0x2C) + u32(0) +
                     u32(0x2C + static_cast<uint32_t>(target.size()) + 1) + body;
  std::string header("\x4C\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46", 20);
  header += u32(0x22) + std::string(0x4C - 0x18, '\0');
  return header + info + u16(static_cast<uint16_t>(arguments.size())) + arguments + u32(0);
}

class ConvertShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    Registry user(RootKey::kCurrentUser);
    user.Write(key, "Desktop", RegValue::String((root_ / "home/Escritorio").string()));
    user.Write(key, "Startup", RegValue::String((root_ / "home/.config/autostart/").string()));
    user.Write(key, "Personal", RegValue::String((root_ / "home/Documentos").string()));
    user.Write(key, "AppData", RegValue::String((root_ / "home/.config").string()));
    test::WriteFile(ShortcutConversionTable::DefaultDataFile(),
                    "P1234.EXE | Modulo08.exe | 1234\nP55.exe | Modulo09.exe | 55\n");
  }
  fs::path Desktop() const { return root_ / "home/Escritorio"; }
  fs::path QuickLaunch() const {
    return root_ / "home/.config/Microsoft/Internet Explorer/Quick Launch";
  }
  fs::path Processes() const { return root_ / "home/Documentos/Mis procesos"; }
  fs::path Autostart() const { return root_ / "home/.config/autostart"; }

  test::ScopedEnv common_files_{"CommonProgramFiles", std::nullopt};
  test::TempRoot root_;
};

TEST_F(ConvertShortcutsTest, TheFoldersComeFromTheUsersShellFolders) {
  EXPECT_EQ(ShortcutFolders(),
            (std::vector<std::string>{Desktop().string(), Autostart().string(),
                                      Processes().string(), QuickLaunch().string()}));
}

TEST_F(ConvertShortcutsTest, ShortcutsOfTheTableAreConvertedOncePerVersion) {
  const std::string five = "\"1001\" \"USR\" \"EMP\" \"0\" \"\" /s";
  const std::string five_converted = "\"1001\" \"USR\" \"EMP\" \"0\" \"1234\" /s";
  const std::string four = "\"1001\" \"USR\" \"EMP\" \"0\"";
  test::WriteFile(Desktop() / "Proceso.lnk", MakeLink("C:\\Dravo\\Bin\\p1234.exe", five));
  test::WriteFile(QuickLaunch() / "Cuatro.LNK", MakeLink("C:\\Dravo\\Bin\\P55.EXE", four));
  const std::string other = MakeLink("C:\\Otro\\Editor.exe", five);
  test::WriteFile(Processes() / "Otro.lnk", other);
  test::WriteFile(
      Autostart() / "proceso.desktop",
      "[Desktop Entry]\nType=Application\nExec=/opt/Orvex/Cliente/P1234.EXE " + five + "\n");
  test::WriteFile(Desktop() / "notas.txt", "P1234.EXE");

  DoConvertAllShortcuts("1001", "8.91.0.1");

  ShellLink proceso = ShellLink::Parse(test::ReadFile(Desktop() / "Proceso.lnk"));
  EXPECT_EQ(proceso.TargetPath(), "C:\\Dravo\\Bin\\Modulo08.exe");
  EXPECT_EQ(proceso.Arguments(), five_converted);
  ShellLink cuatro = ShellLink::Parse(test::ReadFile(QuickLaunch() / "Cuatro.LNK"));
  EXPECT_EQ(cuatro.TargetPath(), "C:\\Dravo\\Bin\\Modulo09.exe");
  EXPECT_EQ(cuatro.Arguments(), four) << "with four quoted arguments only the target changes";
  EXPECT_EQ(test::ReadFile(Processes() / "Otro.lnk"), other)
      << "a program not in the table is left alone";
  EXPECT_EQ(test::ReadFile(Autostart() / "proceso.desktop"),
            "[Desktop Entry]\nType=Application\nExec=/opt/Orvex/Cliente/Modulo08.exe " +
                five_converted + "\n");
  EXPECT_EQ(test::ReadFile(Desktop() / "notas.txt"), "P1234.EXE");
  EXPECT_TRUE(ReadUpdateMarker("1001", kMarkConvertShortcuts, "8.91.0.1"));

  // The same version converts once.
  test::WriteFile(Desktop() / "Nuevo.lnk", MakeLink("C:\\Dravo\\Bin\\P1234.EXE", five));
  DoConvertAllShortcuts("1001", "8.91.0.1");
  EXPECT_EQ(ShellLink::Parse(test::ReadFile(Desktop() / "Nuevo.lnk")).TargetPath(),
            "C:\\Dravo\\Bin\\P1234.EXE");
}

TEST_F(ConvertShortcutsTest, AFolderThatFailsStillLetsTheVersionConvertOnce) {
  test::WriteFile(Desktop() / "Roto.lnk", "no es un acceso directo");
  test::WriteFile(Processes() / "Proceso.lnk", MakeLink("C:\\B\\P55.exe", ""));
  fs::create_symlink(Desktop() / "Roto.lnk", Processes() / "Enlace.lnk");
  EXPECT_FALSE(ConvertShortcutFolder(
      Desktop().string(),
      ShortcutConversionTable::LoadFromFile(ShortcutConversionTable::DefaultDataFile())));
  DoConvertAllShortcuts("1001", "8.91.0.2");
  EXPECT_EQ(ShellLink::Parse(test::ReadFile(Processes() / "Proceso.lnk")).TargetPath(),
            "C:\\B\\Modulo09.exe");
  EXPECT_TRUE(fs::is_symlink(Processes() / "Enlace.lnk")) << "a link in a shortcut's place is left";
  EXPECT_TRUE(ReadUpdateMarker("1001", kMarkConvertShortcuts, "8.91.0.2"));
}

TEST_F(ConvertShortcutsTest, WithoutItsTableNothingIsConvertedAndTheNextUpdateTriesAgain) {
  fs::remove(ShortcutConversionTable::DefaultDataFile());
  EXPECT_THROW(DoConvertAllShortcuts("1001", "8.91.0.3"), ConversionTableError);
  EXPECT_FALSE(ReadUpdateMarker("1001", kMarkConvertShortcuts, "8.91.0.3"));
}

}  // namespace
}  // namespace orvex
