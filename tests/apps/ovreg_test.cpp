#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {
using test::ReadFile;
using test::RunResult;
using test::TempRoot;
using test::WriteFile;

const std::string kDone = "La operación se completó correctamente.\n";
const std::string kNotFound = "ERROR: No se encontró la clave o el valor del Registro especificado.\n";
const std::string kSyntax =
    "ERROR: Sintaxis no válida.\nEscriba \"OVREG /?\" para obtener información sobre el uso.\n";

class OvregTest : public ::testing::Test {
 protected:
  RunResult Ovreg(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), test::BinPath("ovreg"));
    return test::Run(args, input);
  }

  TempRoot root;
  Registry hklm{RootKey::kLocalMachine};
};

TEST_F(OvregTest, AddsEveryTypeAndQueriesItBack) {
  struct Case {
    std::vector<std::string> add;  // after "add KEY"
    RegValue stored;
    std::string line;  // the query line
  };
  const Case cases[] = {
      {{"/v", "Texto", "/d", "hola mundo"}, RegValue::String("hola mundo"), "    Texto    REG_SZ    hola mundo"},
      {{"/v", "Vacío"}, RegValue::String(""), "    Vacío    REG_SZ    "},
      {{"/ve", "/d", "def"}, RegValue::String("def"), "    (Predeterminado)    REG_SZ    def"},
      {{"/v", "E", "/t", "reg_expand_sz", "/d", "%A%\\x"}, RegValue::ExpandString("%A%\\x"),
       "    E    REG_EXPAND_SZ    %A%\\x"},
      {{"/v", "D", "/t", "REG_DWORD", "/d", "31"}, RegValue::Dword(31), "    D    REG_DWORD    0x1f"},
      {{"/V", "D", "/T", "REG_DWORD", "/D", "0xFFFFFFFF"}, RegValue::Dword(0xFFFFFFFF),
       "    D    REG_DWORD    0xffffffff"},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x100000000"}, RegValue::Qword(0x100000000ULL),
       "    Q    REG_QWORD    0x100000000"},
      {{"/v", "B", "/t", "REG_BINARY", "/d", "0aFF10"}, RegValue::Binary({0x0A, 0xFF, 0x10}),
       "    B    REG_BINARY    0AFF10"},
      {{"/v", "M", "/t", "REG_MULTI_SZ", "/d", "uno\\0dos"}, RegValue::MultiString({"uno", "dos"}),
       "    M    REG_MULTI_SZ    uno\\0dos"},
      {{"/v", "M2", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b"}, RegValue::MultiString({"a", "b"}),
       "    M2    REG_MULTI_SZ    a\\0b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"add", "HKLM\\Software\\Prueba"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    args.push_back("/f");
    RunResult r = Ovreg(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kDone);
    std::string name = c.add[0] == "/ve" ? "" : c.add[1];
    EXPECT_EQ(hklm.Read("Software\\Prueba", name), c.stored);
    std::vector<std::string> query = {"query", "HKEY_LOCAL_MACHINE\\software\\prueba", "/ve"};
    if (!name.empty()) {
      query.back() = "/v";
      query.push_back(name);
    }
    r = Ovreg(query);
    EXPECT_EQ(r.status, 0) << r.err;
    // The seeded hive spells it "SOFTWARE".
    EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Prueba\n" + c.line + "\n\n");
  }
}

TEST_F(OvregTest, RefusesBadDataAndOverwritesOnlyWithF) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"/v", "D", "/t", "REG_DWORD", "/d", "4294967296"}, "ERROR: Datos no válidos para REG_DWORD: 4294967296.\n"},
      {{"/v", "D", "/t", "REG_DWORD", "/d", "-1"}, "ERROR: Datos no válidos para REG_DWORD: -1.\n"},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "doce"}, "ERROR: Datos no válidos para REG_QWORD: doce.\n"},
      {{"/v", "B", "/t", "REG_BINARY", "/d", "abc"},
       "ERROR: Datos no válidos para REG_BINARY: se esperan pares de dígitos hexadecimales.\n"},
      {{"/v", "X", "/t", "REG_FOO"}, "ERROR: Tipo de datos no válido: REG_FOO.\n"},
      {{"/v", "Existe", "/d", "nuevo"}, "ERROR: El valor Existe ya existe; use /f para sobrescribirlo.\n"},
      {{"/v", "X", "/ve"}, kSyntax},
      {{"/t", "REG_SZ"}, kSyntax},
  };
  hklm.Write("Software\\Prueba", "Existe", RegValue::String("viejo"));
  std::string before = ReadFile(MachineHivePath());
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", "HKLM\\Software\\Prueba"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Ovreg(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(ReadFile(MachineHivePath()), before);
  RunResult r = Ovreg({"add", "HKLM\\Software\\Prueba", "/v", "existe", "/d", "nuevo", "/F"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hklm.Read("Software\\Prueba", "Existe"), RegValue::String("nuevo"));
}

TEST_F(OvregTest, QueryListsValuesSubkeysAndWholeTrees) {
  hklm.Write("Software\\Orvex\\Velmo\\1234", "Port", RegValue::Dword(2006));
  hklm.Write("Software\\Orvex\\Velmo\\1234\\Client", "DataPort", RegValue::Dword(2006));
  hklm.CreateKey("Software\\Orvex\\Velmo\\1234\\Client\\ExportOptions");
  hklm.CreateKey("Software\\Orvex\\Velmo\\1234\\alfa");
  RunResult r = Ovreg({"query", "hklm\\SOFTWARE\\orvex\\velmo\\1234"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\n"
            "    Port    REG_DWORD    0x7d6\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\\alfa\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\\Client\n");
  r = Ovreg({"QUERY", "HKLM\\Software\\Orvex\\Velmo\\1234\\Client", "/S"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\\Client\n"
            "    DataPort    REG_DWORD    0x7d6\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\\Client\\ExportOptions\n"
            "\n");
  r = Ovreg({"query", "HKLM\\Software\\Orvex", "/v", "dataport", "/s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\\Client\n"
            "    DataPort    REG_DWORD    0x7d6\n\n"
            "Fin de la búsqueda: 1 coincidencia(s) encontrada(s).\n");

  for (std::vector<std::string> args : {std::vector<std::string>{"query", "HKLM\\Software\\Nada"},
                                        std::vector<std::string>{"query", "HKLM\\Software\\Orvex", "/v", "Nada"},
                                        std::vector<std::string>{"query", "HKLM\\Software", "/v", "Nada", "/s"}}) {
    r = Ovreg(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotFound);
  }
  r = Ovreg({"query", "HKU\\x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Clave no válida.\n");
}

TEST_F(OvregTest, SyntaxErrorsExitOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"borrar", "HKLM\\X"}, {"query"},
                                        {"query", "HKLM\\X", "/v"}, {"query", "HKLM\\X", "/z"},
                                        {"query", "HKLM\\X", "/s", "/s"}, {"export", "HKLM\\X"}}) {
    RunResult r = Ovreg(args);
    EXPECT_EQ(r.status, 1) << Join(args, " ");
    EXPECT_EQ(r.err, kSyntax) << Join(args, " ");
  }
  RunResult r = Ovreg({"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("OVREG QUERY clave"), std::string::npos);
}

TEST_F(OvregTest, DeleteNeedsFWithoutATerminal) {
  hklm.Write("Software\\Prueba\\Sub", "v", RegValue::Dword(1));
  hklm.Write("Software\\Prueba", "w", RegValue::Dword(2));
  RunResult r = Ovreg({"delete", "HKLM\\Software\\Prueba", "/v", "w"}, "si\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: Use /f para eliminar sin confirmación.\n");
  EXPECT_TRUE(hklm.Read("Software\\Prueba", "w"));

  r = Ovreg({"delete", "HKLM\\Software\\Prueba", "/v", "W", "/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_FALSE(hklm.Read("Software\\Prueba", "w"));

  r = Ovreg({"delete", "HKLM\\Software\\Prueba", "/v", "w", "/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotFound);

  r = Ovreg({"delete", "HKLM\\Software\\Prueba", "/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(hklm.KeyExists("Software\\Prueba"));
  EXPECT_TRUE(hklm.KeyExists("Software"));

  r = Ovreg({"delete", "HKLM\\Software\\Prueba", "/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotFound);
  r = Ovreg({"delete", "HKLM", "/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: No se puede eliminar una clave raíz.\n");
}

// Runs ovreg on a terminal of its own and answers its question with `answer`.
// Returns the exit status and what the terminal showed.
std::pair<int, std::string> RunOnTerminal(const std::vector<std::string>& args, const std::string& answer) {
  std::vector<std::string> argv = {test::BinPath("ovreg")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(raw[0], raw.data());
    _exit(127);
  }
  std::string shown;
  bool answered = false;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    shown.append(buf, n);
    if (!answered && shown.find("(Sí/No)? ") != std::string::npos) {
      answered = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

TEST_F(OvregTest, DeleteAsksOnATerminal) {
  hklm.Write("Software\\Prueba", "w", RegValue::Dword(2));
  auto [status, shown] = RunOnTerminal({"delete", "HKLM\\Software\\Prueba", "/v", "w"}, "no\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(shown.find("¿Eliminar el valor del Registro w (Sí/No)? "), std::string::npos) << shown;
  EXPECT_NE(shown.find("La operación se canceló."), std::string::npos) << shown;
  EXPECT_TRUE(hklm.Read("Software\\Prueba", "w"));

  std::tie(status, shown) = RunOnTerminal({"delete", "HKLM\\Software\\Prueba"}, "Sí\n");
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("¿Eliminar permanentemente la clave del Registro HKLM\\Software\\Prueba (Sí/No)? "),
            std::string::npos)
      << shown;
  EXPECT_FALSE(hklm.KeyExists("Software\\Prueba"));
}

std::string Utf16LeWithBom(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : Utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST_F(OvregTest, ImportAppliesARegeditFile) {
  hklm.Write("Software\\Viejo", "x", RegValue::Dword(1));
  hklm.Write("Software\\Orvex\\Velmo\\1234", "Borrar", RegValue::Dword(1));
  WriteFile(root / "in.reg", Utf16LeWithBom(
                                 "Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[-HKEY_LOCAL_MACHINE\\Software\\Viejo]\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\Orvex\\Velmo\\1234]\r\n"
                                 "\"Description\"=\"Compañía \\\"uno\\\"\"\r\n"
                                 "\"Borrar\"=-\r\n"
                                 "\"Port\"=dword:000007d6\r\n\r\n"
                                 "[HKEY_CURRENT_USER\\Software\\Orvex\\Velmo\\1234\\Dominios]\r\n"
                                 "\"a\"=\"DOM\"\r\n"));
  RunResult r = Ovreg({"import", (root / "in.reg").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_FALSE(hklm.KeyExists("Software\\Viejo"));
  EXPECT_EQ(hklm.Read("Software\\Orvex\\Velmo\\1234", "Description"), RegValue::String("Compañía \"uno\""));
  EXPECT_FALSE(hklm.Read("Software\\Orvex\\Velmo\\1234", "Borrar"));
  EXPECT_EQ(hklm.Read("Software\\Orvex\\Velmo\\1234", "Port"), RegValue::Dword(2006));
  EXPECT_EQ(Registry(RootKey::kCurrentUser).Read("Software\\Orvex\\Velmo\\1234\\Dominios", "a"),
            RegValue::String("DOM"));
}

TEST_F(OvregTest, ImportOfABadFileChangesNothing) {
  hklm.Write("Software\\Orvex\\Velmo\\1234", "Port", RegValue::Dword(2006));
  std::string before = ReadFile(MachineHivePath());
  WriteFile(root / "bad.reg",
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Orvex\\Velmo\\1234]\n"
            "\"Port\"=dword:00000001\n"
            "\"Roto\"=dword:zz\n");
  RunResult r = Ovreg({"import", (root / "bad.reg").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: El archivo " + (root / "bad.reg").string() +
                       " no es válido: línea 5: valor DWORD no válido.\n");
  EXPECT_EQ(ReadFile(MachineHivePath()), before);

  r = Ovreg({"import", (root / "missing.reg").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: No se puede leer el archivo " + (root / "missing.reg").string() + ".\n");
}

TEST_F(OvregTest, ExportWritesTheKeyAndItImportsBack) {
  hklm.Write("Software\\Orvex\\Velmo\\1234", "Port", RegValue::Dword(2006));
  hklm.Write("Software\\Orvex\\Velmo\\1234\\Client", "Lista", RegValue::MultiString({"a"}));
  std::string file = (root / "out.reg").string();
  RunResult r = Ovreg({"export", "HKLM\\software\\orvex\\velmo", file});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo]\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234]\n"
      "\"Port\"=dword:000007d6\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\1234\\Client]\n"
      "\"Lista\"=hex(7):61,00,00,00,00,00\n\n";
  EXPECT_EQ(ReadFile(file), expected);

  r = Ovreg({"export", "HKLM\\Software\\Orvex\\Velmo", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: El archivo " + file + " ya existe; use /y para sobrescribirlo.\n");
  r = Ovreg({"export", "HKLM\\Software\\Orvex\\Velmo", file, "/Y"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Ovreg({"export", "HKLM\\Software\\Nada", file, "/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotFound);

  ASSERT_TRUE(hklm.DeleteKey("Software\\Orvex\\Velmo"));
  r = Ovreg({"import", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hklm.Read("Software\\Orvex\\Velmo\\1234\\Client", "Lista"), RegValue::MultiString({"a"}));
  EXPECT_EQ(hklm.Read("Software\\Orvex\\Velmo\\1234", "Port"), RegValue::Dword(2006));
}

TEST_F(OvregTest, ClassesRootIsTheMergedView) {
  hklm.Write("Software\\Classes\\VelmoCli.LogOn\\CLSID", "", RegValue::String("{LM}"));
  RunResult r = Ovreg({"add", "HKCR\\VelmoCli.LogOn\\CLSID", "/ve", "/d", "{CU}", "/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Ovreg({"query", "HKEY_CLASSES_ROOT\\VelmoCli.LogOn\\CLSID", "/ve"});
  EXPECT_EQ(r.out, "\nHKEY_CLASSES_ROOT\\VelmoCli.LogOn\\CLSID\n    (Predeterminado)    REG_SZ    {CU}\n\n");
}

}  // namespace
}  // namespace orvex
