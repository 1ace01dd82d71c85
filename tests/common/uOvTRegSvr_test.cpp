#include "common/uOvTRegSvr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/type_library.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;
using test::ScopedEnv;

std::string Fixture(const std::string& name) {
  return std::string(ORVEX_BIN_DIR) + "/fixtures/" + name;
}

// Copies a fixture into the test's root under `name`.
std::string Install(const test::TempRoot& root, const std::string& fixture,
                    const std::string& name) {
  fs::path to = root / name;
  fs::create_directories(to.parent_path());
  fs::copy_file(Fixture(fixture), to, fs::copy_options::overwrite_existing);
  return to.string();
}

// The file's content once it exists (the server writes it whole); empty
// when it never appears.
std::string WaitForFile(const fs::path& file) {
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadFile(file);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// ---------------------------------------------------------------------------
// Choosing the operation

TEST(RegistrationKindTest, ByUpperCaseExtension) {
  test::TempRoot root;
  WriteFile(root / "bin.d/Servidor", "x");
  chmod((root / "bin.d/Servidor").c_str(), 0755);
  WriteFile(root / "bin.d/Datos", "x");
  struct Case {
    std::string file;
    std::string ext;
    TRegKind kind;
  };
  const Case cases[] = {
      {"/opt/a/Prog.exe", ".EXE", TRegKind::kExecutable},
      {"/opt/a/VelmoCli.Tlb", ".TLB", TRegKind::kTypeLibrary},
      {"/opt/a/Grid.ocx", ".OCX", TRegKind::kInProcess},
      {"/opt/a/Comp.DLL", ".DLL", TRegKind::kRegSvr32},
      {"/opt/a/libcomp.so", ".SO", TRegKind::kRegSvr32},
      {"/opt/a/a.txt", ".TXT", TRegKind::kUnknown},
      {(root / "bin.d/Servidor").string(), "", TRegKind::kExecutable},
      {(root / "bin.d/Datos").string(), "", TRegKind::kUnknown},
      {(root / "bin.d/Falta").string(), "", TRegKind::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(UpperFileExt(c.file), c.ext);
    EXPECT_EQ(RegistrationKind(c.file), c.kind);
  }
}

// ---------------------------------------------------------------------------
// Shared objects in this process

TEST(RegisterDLLTest, CallsTheEntryPointOfTheAction) {
  test::TempRoot root;
  WriteFile(root / "NoEsBiblioteca.OCX", "texto");
  struct Case {
    const char* fixture;  // nullptr: the file is missing or not a library
    const char* name;
    TRegAction action;
    std::string message;  // "%f" is the file; empty: success
    const char* marker;
  };
  const Case cases[] = {
      {"regsvr_registers.so", "Bien.OCX", raRegister, "", "DllRegisterServer\n"},
      {"regsvr_registers.so", "Bien.OCX", raUnregister, "", "DllUnregisterServer\n"},
      {"regsvr_fails.so", "Falla.OCX", raRegister, "Call to DllRegisterServer failed in %f",
       "DllRegisterServer\n"},
      {"regsvr_fails.so", "Falla.OCX", raUnregister, "Call to DllUnregisterServer failed in %f",
       "DllUnregisterServer\n"},
      {"regsvr_no_entry_point.so", "Sin.OCX", raRegister,
       "DllRegisterServer procedure not found in %f", ""},
      {nullptr, "Falta.OCX", raRegister, "Failed to load %f", ""},
      {nullptr, "NoEsBiblioteca.OCX", raRegister, "Failed to load %f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.fixture ? Install(root, c.fixture, c.name) : (root / c.name).string();
    fs::path marker = root / "marca.txt";
    fs::remove(marker);
    ScopedEnv env("ORVEX_REGSVR_MARKER", marker.string());
    std::string error = "anterior";

    bool ok = TRegSvr::RegisterDLL(file, c.action, error);

    std::string message = c.message;
    if (size_t at = message.find("%f"); at != std::string::npos) message.replace(at, 2, Quoted(file));
    EXPECT_EQ(ok, message.empty());
    EXPECT_EQ(error, message.empty() ? "" : "Error en RegisterDLL: " + file + " (" + message + ")");
    EXPECT_EQ(ReadFile(marker), c.marker);
  }
}

// ---------------------------------------------------------------------------
// Executable servers

TEST(RegisterEXETest, StartsTheServerWithItsSwitchAsOneArgument) {
  test::TempRoot root;
  std::string server = Install(root, "regsvr_server", "Mi Servidor.EXE");
  for (auto [action, expected] : {std::pair{raRegister, "/regserver\n"},
                                  std::pair{raUnregister, "/unregserver\n"}}) {
    fs::path argv_file = root / "argumentos.txt";
    fs::remove(argv_file);
    ScopedEnv env("ORVEX_REGSVR_ARGV", argv_file.string());
    std::string error = "anterior";
    EXPECT_TRUE(TRegSvr::RegisterEXE(server, action, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(WaitForFile(argv_file), expected);
  }
}

TEST(RegisterEXETest, AFailedStartGivesThePlatformsMessage) {
  test::TempRoot root;
  WriteFile(root / "NoEjecutable.EXE", "texto");
  chmod((root / "NoEjecutable.EXE").c_str(), 0644);
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {(root / "Falta.EXE").string(), "No such file or directory"},
      {(root / "NoEjecutable.EXE").string(), "Permission denied"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(TRegSvr::RegisterEXE(c.file, raRegister, error));
    EXPECT_EQ(error, "Error en RegisterEXE: " + c.file + " (" + c.message + ")");
  }
}

// ---------------------------------------------------------------------------
// Type libraries

constexpr const char* kLibraryId = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

std::string LibraryText(const std::string& version = "1.0") {
  return R"({
  "id": "{6b29fc40-ca47-1067-b31d-00dd010662da}",
  "name": "VelmoCli",
  "description": "Biblioteca de VelmoCli \u00f1",
  "version": ")" + version + R"(",
  "locale": 1033,
  "helpFile": "/opt/Orvex/Ayuda/VelmoCli.chm",
  "interfaces": [{"name": "ILogOn", "members": []}]
})";
}

TEST(RegisterTLBTest, RegistersUnderClassesRootAndUnregisters) {
  test::TempRoot root;
  std::string file = (root / "Lib/VelmoCli.tlb").string();
  WriteFile(file, LibraryText("1.10"));
  Registry classes(RootKey::kClassesRoot);
  const std::string version = std::string("TypeLib\\") + kLibraryId + "\\1.a";
  std::string error = "anterior";

  ASSERT_TRUE(TRegSvr::RegisterTLB(file, raRegister, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(classes.Read(version, ""), RegValue::String("Biblioteca de VelmoCli ñ"));
  EXPECT_EQ(classes.Read(version + "\\FLAGS", ""), RegValue::String("0"));
  EXPECT_EQ(classes.Read(version + "\\HELPDIR", ""), RegValue::String("/opt/Orvex/Ayuda/"));
  EXPECT_EQ(classes.Read(version + "\\409\\linux64", ""), RegValue::String(file));

  ASSERT_TRUE(TRegSvr::RegisterTLB(file, raUnregister, error)) << error;
  EXPECT_FALSE(classes.KeyExists(std::string("TypeLib\\") + kLibraryId));
  EXPECT_FALSE(TRegSvr::RegisterTLB(file, raUnregister, error));
  EXPECT_EQ(error, "Error en RegisterTLB: " + file + " (La biblioteca de tipos " + kLibraryId +
                       " versión 1.a no está registrada)");
}

TEST(RegisterTLBTest, UnregisteringOneVersionKeepsTheOther) {
  test::TempRoot root;
  WriteFile(root / "v1.tlb", LibraryText("1.0"));
  WriteFile(root / "v2.tlb", LibraryText("2.0"));
  std::string error;
  ASSERT_TRUE(TRegSvr::RegisterTLB((root / "v1.tlb").string(), raRegister, error)) << error;
  ASSERT_TRUE(TRegSvr::RegisterTLB((root / "v2.tlb").string(), raRegister, error)) << error;
  ASSERT_TRUE(TRegSvr::RegisterTLB((root / "v1.tlb").string(), raUnregister, error)) << error;
  EXPECT_EQ(Registry(RootKey::kClassesRoot).SubKeyNames(std::string("TypeLib\\") + kLibraryId),
            std::vector<std::string>{"2.0"});
}

TEST(RegisterTLBTest, ANameWithoutFolderIsTakenFromTheCurrentFolder) {
  test::TempRoot root;
  WriteFile(root / "Lib/VelmoCli.tlb",
            R"({"id": "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "name": "VelmoCli",)"
            R"( "version": "1.0", "helpFile": "VelmoCli.chm"})");
  fs::path before = fs::current_path();
  fs::current_path(root / "Lib");
  std::string expected = (fs::current_path() / "VelmoCli.tlb").string();
  std::string error;
  bool ok = TRegSvr::RegisterTLB("VelmoCli.tlb", raRegister, error);
  fs::current_path(before);

  ASSERT_TRUE(ok) << error;
  Registry classes(RootKey::kClassesRoot);
  const std::string version = std::string("TypeLib\\") + kLibraryId + "\\1.0";
  EXPECT_EQ(classes.Read(version, ""), RegValue::String("VelmoCli"));
  EXPECT_EQ(classes.Read(version + "\\0\\linux64", ""), RegValue::String(expected));
  EXPECT_EQ(classes.Read(version + "\\HELPDIR", ""),
            RegValue::String(fs::path(expected).parent_path().string() + "/"));
}

TEST(RegisterTLBTest, FailuresBecomeTheErrorLine) {
  test::TempRoot root;
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::string message;  // "%f" is the file
  };
  const Case cases[] = {
      {"missing", nullptr, "File \"%f\" not found"},
      {"not JSON", "VelmoCli", "Biblioteca de tipos no válida: se esperaba un valor (posición 0)"},
      {"not an object", "[]", "Biblioteca de tipos no válida: se esperaba un objeto"},
      {"no id", R"({"name": "X", "version": "1.0"})", "Biblioteca de tipos no válida: falta \"id\""},
      {"bad id", R"({"id": "{X\\Y}", "name": "X", "version": "1.0"})",
       "Biblioteca de tipos no válida: identificador no válido \"{X\\Y}\""},
      {"bad version",
       R"({"id": "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "name": "X", "version": "1"})",
       "Biblioteca de tipos no válida: versión no válida \"1\""},
      {"locale out of range",
       R"({"id": "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "name": "X", "version": "1.0",)"
       R"( "locale": -1})",
       "Biblioteca de tipos no válida: valor fuera de rango en \"locale\""},
      {"repeated member", R"({"name": "X", "name": "Y"})",
       "Biblioteca de tipos no válida: miembro repetido \"name\" (posición 20)"},
      {"trailing comma", R"({"name": "X",})",
       "Biblioteca de tipos no válida: se esperaba el nombre de un miembro (posición 13)"},
      {"lone surrogate", R"({"name": "\ud800"})",
       "Biblioteca de tipos no válida: sustituto UTF-16 sin pareja (posición 16)"},
      {"text after the document", "{} {}",
       "Biblioteca de tipos no válida: texto sobrante tras el documento (posición 3)"},
      {"not UTF-8", "{\"name\": \"\xff\"}", "Biblioteca de tipos no válida: el texto no es UTF-8 válido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = (root / (std::string(c.what) + ".tlb")).string();
    if (c.content) WriteFile(file, c.content);
    std::string message = c.message;
    if (size_t at = message.find("%f"); at != std::string::npos) message.replace(at, 2, file);
    std::string error;
    EXPECT_FALSE(TRegSvr::RegisterTLB(file, raRegister, error));
    EXPECT_EQ(error, "Error en RegisterTLB: " + file + " (" + message + ")");
  }
}

TEST(TypeLibraryTest, NestingIsBounded) {
  std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(ParseTypeLibrary(deep), TypeLibraryError);
}

// ---------------------------------------------------------------------------
// The RegSvr32 program

TEST(RegSvr32Test, ExitStatusPerFailureKind) {
  test::TempRoot root;
  std::string good = Install(root, "regsvr_registers.so", "Bien.so");
  std::string fails = Install(root, "regsvr_fails.so", "Falla.so");
  std::string none = Install(root, "regsvr_no_entry_point.so", "Sin.so");
  std::string missing = (root / "Falta.so").string();
  fs::path marker = root / "marca.txt";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* marker;
  };
  const Case cases[] = {
      {{good}, 0, "DllRegisterServer en " + good + " se completó correctamente.\n", "",
       "DllRegisterServer\n"},
      {{"/s", good}, 0, "", "", "DllRegisterServer\n"},
      {{"/S", "/u", good}, 0, "", "", "DllUnregisterServer\n"},
      {{"/s", missing}, 2, "", "Failed to load " + Quoted(missing) + "\n", ""},
      {{"/s", none}, 3, "", "DllRegisterServer procedure not found in " + Quoted(none) + "\n", ""},
      {{"/s", fails}, 4, "", "Call to DllRegisterServer failed in " + Quoted(fails) + "\n",
       "DllRegisterServer\n"},
      {{}, 1, "", "Uso: RegSvr32 [/s] [/u] archivo\n", ""},
      {{good, fails}, 1, "", "Uso: RegSvr32 [/s] [/u] archivo\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(nada)" : c.args.back());
    fs::remove(marker);
    std::vector<std::string> argv = {test::BinPath("RegSvr32")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::RunResult run = test::Run(argv, "", {{"ORVEX_REGSVR_MARKER", marker.string()}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(ReadFile(marker), c.marker);
  }
}

TEST(RegisterDLLRegSvr32Test, SucceedsOnlyWhenTheToolEndsWithStatusZero) {
  test::TempRoot root;
  std::string good = Install(root, "regsvr_registers.so", "Bien.DLL");
  std::string fails = Install(root, "regsvr_fails.so", "Falla.DLL");
  std::string none = Install(root, "regsvr_no_entry_point.so", "Sin.DLL");
  std::string missing = (root / "Falta.DLL").string();
  fs::path marker = root / "marca.txt";
  ScopedEnv env("ORVEX_REGSVR_MARKER", marker.string());
  TRegSvr32Tool tool{test::BinPath("RegSvr32")};
  struct Case {
    std::string file;
    std::string message;  // empty: success
    const char* marker;
  };
  const Case cases[] = {
      {good, "", "DllRegisterServer\n"},
      {Quoted(good), "", "DllRegisterServer\n"},
      {fails, "Call to DllRegisterServer failed in " + Quoted(fails), "DllRegisterServer\n"},
      {none, "DllRegisterServer procedure not found in " + Quoted(none), ""},
      {missing, "Failed to load " + Quoted(missing), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(marker);
    std::string error = "anterior";
    EXPECT_EQ(TRegSvr::RegisterDLLRegSvr32(c.file, raRegister, error, tool), c.message.empty());
    std::string path = c.file.front() == '"' ? c.file.substr(1, c.file.size() - 2) : c.file;
    EXPECT_EQ(error, c.message.empty() ? "" : "Error en RegisterDLL: " + path + " (" + c.message + ")");
    EXPECT_EQ(ReadFile(marker), c.marker);
  }
}

TEST(RegisterDLLRegSvr32Test, ArgumentsStatusesAndTimeOut) {
  test::TempRoot root;
  std::string file = (root / "Mi Comp.DLL").string();
  fs::path argv_file = root / "argumentos.txt";
  ScopedEnv env("ORVEX_REGSVR_ARGV", argv_file.string());
  struct Case {
    const char* what;
    std::string program;
    TRegAction action;
    const char* exit_status;
    const char* sleep;
    std::chrono::milliseconds wait;
    std::string message;  // empty: success
    std::string arguments;  // "*": not looked at (the tool may be killed before it writes)
  };
  const std::string server = Fixture("regsvr_server");
  const Case cases[] = {
      {"register", server, raRegister, "0", "0", std::chrono::seconds(30), "", "/s\n" + file + "\n"},
      {"unregister", server, raUnregister, "0", "0", std::chrono::seconds(30), "",
       "/s\n/u\n" + file + "\n"},
      {"another status", server, raRegister, "7", "0", std::chrono::seconds(30),
       "RegSvr32 terminó con el estado 7", "/s\n" + file + "\n"},
      {"no end in time", server, raRegister, "0", "30", std::chrono::milliseconds(200),
       "RegSvr32 no terminó en 200 ms", "*"},
      {"tool missing", (root / "NoHay").string(), raRegister, "0", "0", std::chrono::seconds(30),
       (root / "NoHay").string() + ": No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(argv_file);
    ScopedEnv status("ORVEX_REGSVR_EXIT", c.exit_status);
    ScopedEnv sleep("ORVEX_REGSVR_SLEEP", c.sleep);
    std::string error = "anterior";
    EXPECT_EQ(TRegSvr::RegisterDLLRegSvr32(file, c.action, error, {c.program, c.wait}),
              c.message.empty());
    EXPECT_EQ(error, c.message.empty() ? "" : "Error en RegisterDLL: " + file + " (" + c.message + ")");
    if (c.arguments != "*") {
      EXPECT_EQ(c.arguments.empty() ? ReadFile(argv_file) : WaitForFile(argv_file), c.arguments);
    }
  }
}

}  // namespace
}  // namespace orvex
