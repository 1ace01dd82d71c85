#include "sysinfo/protocol/uOvVersionMatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/process_env.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {
namespace fs = std::filesystem;

TEST(VersionUtilsTest, NormalizarVersion) {
  struct Case {
    std::string version;
    int fields;
    std::string normal;
  };
  const Case cases[] = {
      {"8.91.000", 4, "008.091.000.000"},  {"8", 4, "008.008.008.008"},
      {"8.90", 4, "008.090.090.090"},      {"8.100.0.1", 4, "008.100.000.001"},
      {"8.90.000.1", 4, "008.090.000.001"}, {"8.90.000.1.7", 4, "008.090.000.001"},
      {"1234", 1, "234"},                  {"8.91", 2, "008.091"},
      {"", 4, "000.000.000.000"},          {"8.", 3, "008.000.000"},
      {"8.9a", 2, "008.09a"},              {"8", 0, ""},
      {"8", -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TOvVersionUtils::NormalizarVersion(c.version, c.fields), c.normal) << c.version;
  }
}

TEST(VersionUtilsTest, EsVersionMayor) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const Case cases[] = {
      {"8.91.000", "8.90.000", true},
      {"8.90.000", "8.91.000", false},
      {"8.90", "8.90.000.000", true},  // 8.90 reads 008.090.090.090
      {"8.100.000.0", "8.90.000.1", true},
      {"8.90.000.1", "8.100.000.0", false},
      {"8.100.0.1", "8.91.0.999", true},
      {"8.91.000", "8.91.000", false},
      {"8.90.0", "8.90.000", false},
      {"8.90.000", "8.90.0", false},
      {"8.90.000", "", true},
      {"", "", false},
      // Fields of more than three digits still compare by number.
      {"8.91.0.1234", "8.91.0.999", true},
      {"8.91.0.999", "8.91.0.1234", false},
      {"8.1000", "8.999", true},
      // Fields that are not numbers compare as their normalised texts.
      {"8.90b", "8.90a", true},
      {"8.90a", "8.90b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TOvVersionUtils::EsVersionMayor(c.a, c.b), c.newer) << c.a << " > " << c.b;
  }
}

const char kSample[] =
    "# muestra\r\n"
    "[8.100.000 Lista 4]\r\n"
    "SvcNueva | | OVSERVERAPPLICATION\r\n"
    "\n"
    "[8.90.000 lista 2]\n"
    "  VelmoCli | Exe | OVAPLICATIONCLIENTFOLDER  \n"
    "OrvexRes|Dll|ovaplicationclientfolder\n"
    "; comentario\n"
    "[ 8.90.000   Lista   4 ]\n"
    "SvcUno | |\n"
    "Svc Dos | | OVSERVERAPPLICATION\n"
    "[8.90.000 Lista 9]\n"
    "Algo | 3 | WINSYSDIR\n"
    "[8.70.000 Lista 1]\n";

TEST(RegistracionesTest, ParseKeepsOrderAndLists) {
  TListaDeRegistraciones list = TListaDeRegistraciones::Parse(kSample, "muestra");
  ASSERT_EQ(list.Count(), 3);
  // Ascending by version, not by text (as text 8.100 would come first).
  EXPECT_EQ(list.Registracion(0)->VersionText(), "8.70.000");
  EXPECT_EQ(list.Registracion(1)->VersionText(), "8.90.000");
  EXPECT_EQ(list.Registracion(2)->VersionText(), "8.100.000");
  EXPECT_EQ(list.Registracion(-1), nullptr);
  EXPECT_EQ(list.Registracion(3), nullptr);

  const TAncestroRegistracionPorVersion& v890 = *list.Registracion(1);
  EXPECT_EQ(v890.Version(), "008.090.000.000");
  EXPECT_EQ(v890.Lista(2), (std::vector<RegistrationEntry>{
                               {"VelmoCli", "Exe", "OVAPLICATIONCLIENTFOLDER"},
                               {"OrvexRes", "Dll", "ovaplicationclientfolder"}}));
  EXPECT_EQ(v890.ServiceNames(), (std::vector<std::string>{"SvcUno", "Svc Dos"}));
  EXPECT_EQ(v890.Lista(4)[0], (RegistrationEntry{"SvcUno", "", ""}));
  EXPECT_EQ(v890.Lista(9), (std::vector<RegistrationEntry>{{"Algo", "3", "WINSYSDIR"}}));
  for (int n : {1, 3, 5, 6, 7, 8}) EXPECT_TRUE(v890.Lista(n).empty()) << n;
  EXPECT_THROW(v890.Lista(0), std::out_of_range);
  EXPECT_THROW(v890.Lista(10), std::out_of_range);
  EXPECT_TRUE(list.Registracion(0)->ServiceNames().empty());
  EXPECT_EQ(list.Registracion(2)->ServiceNames(), std::vector<std::string>{"SvcNueva"});
}

TEST(RegistracionesTest, ParseErrorsNameTheLine) {
  const std::string prefix = "Archivo de registraciones por versión prueba, línea ";
  const std::string bad_section = "sección no válida (se espera [versión Lista n], con n de 1 a 9)";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"Svc | |\n", "1: texto fuera de una sección"},
      {"[8.90.000 Lista 4\n", "1: " + bad_section},
      {"[8.90.000 Lista 10]\n", "1: " + bad_section},
      {"[8.90.000 Lista 0]\n", "1: " + bad_section},
      {"[8.90.x Lista 4]\n", "1: " + bad_section},
      {"[8..90 Lista 4]\n", "1: " + bad_section},
      {"[8.90.000 Grupo 4]\n", "1: " + bad_section},
      {"[8.90.000 Lista 4]\n[8.90.000 Lista 4]\n", "2: sección repetida"},
      {"[8.90.000 Lista 4]\n[8.90.0 Lista 2]\n", "2: la versión 8.90.0 es la misma que 8.90.000"},
      {"# x\n[8.90.000 Lista 2]\nVelmoCli | Exe\n",
       "3: se esperan tres campos separados por \"|\": nombre | tipo | carpeta"},
      {"[8.90.000 Lista 2]\nA | Exe | WINDIR | otro\n",
       "2: se esperan tres campos separados por \"|\": nombre | tipo | carpeta"},
      {"[8.90.000 Lista 2]\n | Exe | WINDIR\n", "2: nombre vacío"},
      {"[8.90.000 Lista 2]\nA | | WINDIR\n", "2: tipo vacío"},
      {"[8.90.000 Lista 4]\nSvc | Exe | WINDIR\n", "2: la lista 4 lleva servicios: el tipo va vacío"},
      {"[8.90.000 Lista 9]\nA | Exe | WINDIR\n", "2: la lista 9 lleva un número como tipo"},
      {"[8.90.000 Lista 2]\nA | Exe | C:\\Windows\n", "2: código de carpeta no reconocido (C:\\Windows)"},
      {"[8.90.000 Lista 2]\nA\xff | Exe | WINDIR\n", "2: el texto no es UTF-8"},
      {"[8.90.000 Lista 2]\n" + std::string(5000, 'a') + "\n", "2: línea demasiado larga"},
  };
  for (const Case& c : cases) {
    try {
      TListaDeRegistraciones::Parse(c.text, "prueba");
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const RegistrationsError& e) {
      EXPECT_EQ(std::string(e.what()), prefix + c.error);
    }
  }
}

TEST(RegistracionesTest, TheReleaseFileHoldsTheThreeVersionsAndTheirServices) {
  TListaDeRegistraciones list =
      TListaDeRegistraciones::LoadFromFile(fs::path(ORVEX_SOURCE_DIR) / "data/registrations.ini", false);
  ASSERT_EQ(list.Count(), 3);
  const char* versions[] = {"8.70.000", "8.90.000", "8.91.000"};
  std::vector<std::string> services = list.Registracion(0)->ServiceNames();
  EXPECT_EQ(services.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list.Registracion(i)->VersionText(), versions[i]);
    EXPECT_EQ(list.Registracion(i)->ServiceNames(), services);
  }
}

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const RegistrationsError& e) {
    return e.what();
  }
  return "(sin error)";
}

class RegistracionesFileTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& text, fs::perms perms) {
    fs::path file = root_ / name;
    test::WriteFile(file, text);
    fs::permissions(file, perms);
    return file;
  }
  void TearDown() override { TListaDeRegistraciones::SetDataFile({}); }

  const fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
  test::TempRoot root_;
};

TEST_F(RegistracionesFileTest, LoadRefusesMissingUntrustedAndHugeFiles) {
  fs::path missing = root_ / "no.ini";
  EXPECT_EQ(ErrorOf([&] { TListaDeRegistraciones::LoadFromFile(missing, true); }),
            "No existe el archivo de registraciones por versión " + missing.string());

  fs::path open = Write("abierto.ini", "[8.90.000 Lista 4]\nSvc | |\n", fs::perms::all);
  EXPECT_EQ(ErrorOf([&] { TListaDeRegistraciones::LoadFromFile(open, true); }),
            "Se ignora el archivo de registraciones por versión " + open.string() +
                ": pertenece a otro usuario u otros pueden modificarlo");
  EXPECT_EQ(TListaDeRegistraciones::LoadFromFile(open, false).Count(), 1);

  fs::path huge = Write("grande.ini", std::string(TListaDeRegistraciones::kMaxFileSize + 1, '#'), kPrivate);
  EXPECT_EQ(ErrorOf([&] { TListaDeRegistraciones::LoadFromFile(huge, true); }),
            "Es demasiado grande el archivo de registraciones por versión " + huge.string());

  EXPECT_EQ(ErrorOf([&] { TListaDeRegistraciones::LoadFromFile(root_.path(), true); }),
            "No fue posible leer el archivo de registraciones por versión " + root_.path().string() +
                " (no es un archivo)");
}

TEST_F(RegistracionesFileTest, InstanceReadsOnceFromTheFileSet) {
  // The release's file lies in the shared common files below the root.
  std::optional<std::string> common = GetEnv("CommonProgramFiles");
  UnsetEnv("CommonProgramFiles");
  EXPECT_EQ(TListaDeRegistraciones::DataFile(), root_ / "opt/Orvex/Compartido/registrations.ini");
  Write("opt/Orvex/Compartido/registrations.ini", "[8.91.000 Lista 4]\nSvc | |\n", kPrivate);
  EXPECT_EQ(TListaDeRegistraciones::Instance()->Count(), 1);
  if (common) SetEnv("CommonProgramFiles", *common);

  fs::path file = Write("reg.ini", "[8.90.000 Lista 4]\nA | |\n[8.91.000 Lista 4]\nB | |\n", kPrivate);
  TListaDeRegistraciones::SetDataFile(file);
  EXPECT_EQ(TListaDeRegistraciones::DataFile(), file);
  auto first = TListaDeRegistraciones::Instance();
  EXPECT_EQ(first->Count(), 2);
  Write("reg.ini", "[8.90.000 Lista 4]\nA | |\n", kPrivate);
  EXPECT_EQ(TListaDeRegistraciones::Instance(), first);  // read once

  TListaDeRegistraciones::SetDataFile(file);  // a new setting reads again
  EXPECT_EQ(TListaDeRegistraciones::Instance()->Count(), 1);
  EXPECT_EQ(first->Count(), 2);  // a holder keeps the list it had

  TListaDeRegistraciones::SetDataFile(root_ / "no.ini");
  EXPECT_THROW(TListaDeRegistraciones::Instance(), RegistrationsError);
  Write("no.ini", "[8.70.000 Lista 4]\nC | |\n", kPrivate);
  EXPECT_EQ(TListaDeRegistraciones::Instance()->Count(), 1);  // a failure is not kept
}

}  // namespace
}  // namespace orvex
