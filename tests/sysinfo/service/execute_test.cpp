// The logical processes of the information store, called through
// TOvSysInfo::Execute on a machine of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/uFileCopier.h"
#include "common/uOvApplication.h"
#include "common/uOvTRegSvr.h"
#include "sysinfo/service/execute_guard.h"
#include "sysinfo/service/uOvSysInfo.h"
#include "tests/sysinfo/service/store_fixture.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/wait.h"

namespace {

// This test program doubles as the restarter: a copy of it is installed as
// "OvSysinfoRestarter", and when it starts with this variable set it only
// appends a line (its working folder and argument count) to the file named
// and ends, before any test runs.
constexpr const char* kRestarterMarkerVariable = "ORVEX_TEST_RESTARTER_MARKER";

[[maybe_unused]] const bool kActedAsRestarter = [] {
  const char* marker = std::getenv(kRestarterMarkerVariable);
  if (marker == nullptr) return false;
  std::string line = std::filesystem::current_path().string();
  std::ifstream cmdline("/proc/self/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  size_t count = 0;
  for (char c : args) count += c == '\0';
  if (std::FILE* f = std::fopen(marker, "ae")) {
    std::fprintf(f, "%s %zu\n", line.c_str(), count);
    std::fclose(f);
  }
  std::_Exit(0);
}();

}  // namespace

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return std::string(ORVEX_BIN_DIR) + "/fixtures/" + name; }

// The content of `file` once it has at least `lines` lines; what it holds
// when that does not happen in a generous bound.
std::string WaitForLines(const fs::path& file, size_t lines) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text = ReadFile(file);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

class ExecuteTest : public StoreTest {
 protected:
  ExecuteTest() {
    unsetenv("WINDIR");
    Batch([&] {
      Dravo("1001", "Servidor", S("PRESENTE"));
      Dravo("1001", "Cliente", S("presente"));
      Dravo("1001", "PlataformaServer", S("DRAVO"));
      Dravo("1001", "PlataformaCliente", S("2"));
      Dravo("1001", "ServerVersion", S("8.90.000.1"));
      Dravo("1001", "ClientVersion", S("8.100.000.0"));
      Dravo("1001", "SystemDir", S(App()));
      Dravo("1001", "ServersystemDir", S(Root() + "/srv1001"));
      Dravo("1002", "Servidor", S("PRESENTE"));
      Dravo("1002", "Cliente", S("PRESENTE"));
      Dravo("1002", "PlataformaServer", S("DRAVO"));
      Dravo("1002", "PlataformaCliente", S("2"));
      Dravo("1002", "ServerVersion", S("8.100.000.0"));
      Dravo("1002", "ClientVersion", S("8.100.000.0"));
      // Newer, but its server is not on this machine.
      Dravo("1003", "Servidor", S("AUSENTE"));
      Dravo("1003", "ServerVersion", S("9.0"));
      // A platform key whose client lives elsewhere.
      Velmo("2001", "SystemDir", S(Root() + "/velmo2001"));
      VelmoClient("2001", "SystemDir", S(Root() + "/cli2001/"));
    });
    work_ = TOvApplication::GetCommonDataFolder("1001\\Wrk");
  }

  // The client's application folder of 1001, without its trailing "/".
  std::string App() const { return Root() + "/app1001"; }

  std::string Exec(const std::string& process, const std::string& input, std::string& out) {
    out = "<unchanged>";
    return TOvSysInfo::Execute(process, input, out);
  }
  std::string Exec(const std::string& process, const std::string& input = "") {
    std::string out;
    std::string result = Exec(process, input, out);
    EXPECT_EQ(out, "") << process;
    return result;
  }
  static std::string CopyInput(const std::string& from, const std::string& to, const std::string& move) {
    return "FromName=" + from + "\r\nToName=" + to + "\r\nMove=" + move + "\r\n";
  }
  static std::string Error(const std::string& message) { return "SysInfoException=" + message + "\r\n"; }

  // The restarter double in the shared common files folder, and the file it
  // writes to.
  fs::path InstallRestarter() {
    fs::path program = root_ / "opt/Orvex/Compartido/OvSysinfoRestarter";
    fs::create_directories(program.parent_path());
    fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    return root_ / "restarter.txt";
  }

  std::string work_;
};

// ---------------------------------------------------------------------------
// Process names and versions

TEST_F(ExecuteTest, ProcessNamesAreExact) {
  for (const std::string name : {"copyfile", "getserverlastversion", "Registerapp", "Otro", ""}) {
    EXPECT_EQ(Exec(name), Error("Nombre de proceso lógico  " + name + " no reconocido")) << name;
  }
}

TEST_F(ExecuteTest, LastVersionsCompareFieldByField) {
  std::string out;
  // 8.100.000.0 is newer than 8.90.000.1; 1003's newer server is not here.
  EXPECT_EQ(Exec("GetServerLastVersion", "", out), "");
  EXPECT_EQ(out, "1002");
  // Equal client versions: the first key wins.
  EXPECT_EQ(Exec("GetClientLastVersion", "", out), "");
  EXPECT_EQ(out, "1001");
}

TEST(ExecuteEmptyMachineTest, NoInstallationGivesAnEmptyKey) {
  TempRoot root;
  std::string out = "x";
  EXPECT_EQ(TOvSysInfo::Execute("GetServerLastVersion", "", out), "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(TOvSysInfo::Execute("GetClientLastVersion", "", out), "");
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------------------
// Folder codes

TEST_F(ExecuteTest, FolderCodesInAnyCase) {
  const std::string windows = Root() + "/opt/Orvex/windows";
  struct Case {
    std::string code, key, path;
  } cases[] = {
      {"OVAPLICATIONCLIENTFOLDER", "1001", App() + "/"},
      {"ovaplicationclientfolder", "1001", App() + "/"},
      {"WorkingDir", "1001", DataFolder() + "1001/Wrk/"},
      {"OVCLIENTMEDIAFOLDER", "1001", App() + "/Multimedia/"},
      {"OvClientMovilFolderPalm", "1001", App() + "/Dispositivos/Palm/"},
      {"OVREPORTFOLDERCLIENT", "1001", App() + "/Reportes/"},
      {"winsysdir", "", windows + "/system32"},
      {"WINDIR", "", windows},
      {"Folder_Fonts", "", windows + "/Fonts"},
      {"OVCOMMONFILESCLIENTE", "", Root() + "/opt/Orvex/Cliente/"},
      {"ovcommonfilescompartido", "", Root() + "/opt/Orvex/Compartido/"},
      {"OVCOMMONFILESSERVIDOR", "", Root() + "/opt/Orvex/Servidor/"},
      {"OVSERVERAPPLICATION", "1001", App() + "/"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Exec("GETPATHFROMSTRINGCODE", "StringCode=" + c.code + "\r\nHLNumber=" + c.key + "\r\n", out), "")
        << c.code;
    EXPECT_EQ(out, "Path=" + c.path + "\r\n") << c.code;
  }
}

TEST_F(ExecuteTest, WindowsFolderFromTheEnvironment) {
  ScopedEnv windir("WINDIR", "/w/");
  ScopedEnv common("CommonProgramFiles", "/c/");
  struct Case {
    std::string code, path;
  } cases[] = {{"WINDIR", "/w"}, {"WINSYSDIR", "/w/system32"}, {"FOLDER_FONTS", "/w/Fonts"},
               {"OVCOMMONFILESCLIENTE", "/c/Orvex/Cliente/"}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Exec("GETPATHFROMSTRINGCODE", "StringCode=" + c.code + "\r\n", out), "") << c.code;
    EXPECT_EQ(out, "Path=" + c.path + "\r\n") << c.code;
  }
}

TEST_F(ExecuteTest, FolderCodeErrors) {
  struct Case {
    std::string input, result;
  } cases[] = {
      {"StringCode=NOEXISTE\r\nHLNumber=1001\r\n", Error("Constante no registrada (\"NOEXISTE\")")},
      {"HLNumber=1001\r\n", Error("Constante no registrada (\"\")")},
      {"StringCode=OVREPORTFOLDERCLIENT\r\nHLNumber=9999\r\n",
       Error("No existe información para la llave 9999")},
      {"StringCode=OVSERVERAPPLICATION\r\nHLNumber=9999\r\n",
       Error("No existe información para la llave 9999")},
      // An empty folder would become a relative path.
      {"StringCode=OVCLIENTMEDIAFOLDER\r\nHLNumber=1002\r\n",
       Error("La llave 1002 no tiene la carpeta SystemDir")},
  };
  for (const Case& c : cases) EXPECT_EQ(Exec("GETPATHFROMSTRINGCODE", c.input), c.result) << c.input;
}

// ---------------------------------------------------------------------------
// COPYFILE

TEST_F(ExecuteTest, CopyReplacesAReadOnlyDestinationAndMovesOnlyFromTheWorkFolder) {
  const std::string from = work_ + "Comp.dll";
  const std::string to = App() + "/bin/Comp.dll";
  WriteFile(from, "nuevo");
  WriteFile(to, "viejo");
  chmod(to.c_str(), 0444);

  EXPECT_EQ(Exec("COPYFILE", CopyInput(from, to, "0")), "");
  EXPECT_EQ(ReadFile(to), "nuevo");
  EXPECT_TRUE(fs::exists(from));  // Move false keeps the source

  WriteFile(from, "otro");
  EXPECT_EQ(Exec("COPYFILE", CopyInput(from, App() + "/nueva/carpeta/Comp.dll", "-1")), "");
  EXPECT_EQ(ReadFile(App() + "/nueva/carpeta/Comp.dll"), "otro");
  EXPECT_FALSE(fs::exists(from));  // below the work folder: moved

  // Move asked for a source outside the work folders: copied, source kept.
  const std::string elsewhere = Root() + "/descargas/Comp.dll";
  WriteFile(elsewhere, "de fuera");
  EXPECT_EQ(Exec("COPYFILE", CopyInput(elsewhere, to, "True")), "");
  EXPECT_EQ(ReadFile(to), "de fuera");
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(ExecuteTest, FailedCopyKeepsTheSource) {
  const std::string from = work_ + "a.dll";
  WriteFile(from, "x");
  fs::create_directories(App() + "/carpeta");
  const std::string to = App() + "/carpeta";  // a folder cannot be replaced by a file
  EXPECT_EQ(Exec("COPYFILE", CopyInput(from, to, "-1")),
            Error("Error en TOvSysInfo.CopyFile, con el detalle : (No se pudo copiar el archivo " + from + " a " +
                  to + ")"));
  EXPECT_TRUE(fs::exists(from));

  const std::string missing = work_ + "falta.dll";
  EXPECT_EQ(Exec("COPYFILE", CopyInput(missing, App() + "/b.dll", "0")),
            Error("Error en TOvSysInfo.CopyFile, con el detalle : (No se pudo copiar el archivo " + missing +
                  " a " + App() + "/b.dll)"));
  EXPECT_EQ(Exec("COPYFILE", CopyInput(from, App() + "/b.dll", "quizas")),
            Error("'quizas' no es un valor booleano válido"));
  EXPECT_FALSE(fs::exists(App() + "/b.dll"));
}

TEST_F(ExecuteTest, DestinationsOutsideTheInstallationAreRefused) {
  const std::string from = work_ + "a.dll";
  WriteFile(from, "x");
  fs::create_directories(root_ / "fuera");
  fs::create_directories(App());
  fs::create_symlink(root_ / "fuera", App() + "/enlace");
  auto outside = [&](const std::string& to) {
    return Error("Error en TOvSysInfo.CopyFile, con el detalle : (La ruta " + to +
                 " está fuera de las carpetas de la instalación)");
  };
  auto invalid = [&](const std::string& to) {
    return Error("Error en TOvSysInfo.CopyFile, con el detalle : (La ruta " + to + " no es válida)");
  };
  struct Case {
    std::string to, result;
  } cases[] = {
      {Root() + "/etc/a.dll", outside(Root() + "/etc/a.dll")},
      {App() + "/enlace/a.dll", outside(App() + "/enlace/a.dll")},
      {App() + "/enlace/nueva/a.dll", outside(App() + "/enlace/nueva/a.dll")},
      {App() + "/../fuera/a.dll", invalid(App() + "/../fuera/a.dll")},
      {"relativa/a.dll", invalid("relativa/a.dll")},
      {App(), outside(App())},  // the root folder itself is no file of it
      // Folders of the registry that no folder code names.
      {Root() + "/srv1001/a.dll", outside(Root() + "/srv1001/a.dll")},
      {Root() + "/velmo2001/a.dll", outside(Root() + "/velmo2001/a.dll")},
      {Root() + "/cli2001/a.dll", outside(Root() + "/cli2001/a.dll")},
  };
  for (const Case& c : cases) EXPECT_EQ(Exec("COPYFILE", CopyInput(from, c.to, "-1")), c.result) << c.to;
  EXPECT_TRUE(fs::is_empty(root_ / "fuera"));
  EXPECT_TRUE(fs::exists(from));

  // Folders the codes name are accepted, below them too.
  const std::vector<std::string> inside = {Root() + "/opt/Orvex/Compartido/a.dll",
                                           Root() + "/opt/Orvex/Servidor/x/a.dll", work_ + "b.dll"};
  for (const std::string& to : inside) {
    EXPECT_EQ(Exec("COPYFILE", CopyInput(from, to, "0")), "") << to;
    EXPECT_EQ(ReadFile(to), "x") << to;
  }
}

TEST_F(ExecuteTest, EveryFolderCodeIsADestinationAndNothingElseIs) {
  const std::string from = work_ + "a.dll";
  WriteFile(from, "x");
  ASSERT_EQ(FolderCodes().size(), 12u);
  for (std::string_view code : FolderCodes()) {
    SCOPED_TRACE(code);
    std::string out;
    // 1001 has every folder; 1002 has no client folder, 9999 is no key.
    ASSERT_EQ(Exec("GETPATHFROMSTRINGCODE", "StringCode=" + std::string(code) + "\r\nHLNumber=1001\r\n", out), "");
    std::string folder = out.substr(5, out.size() - 7);  // "Path=" ... CRLF
    if (folder.back() != '/') folder += '/';
    EXPECT_EQ(Exec("COPYFILE", CopyInput(from, folder + "nueva/a.dll", "0")), "");
    EXPECT_EQ(ReadFile(folder + "nueva/a.dll"), "x");
    // The folder's parent is no destination, unless another code names it.
    const std::string beside = fs::path(folder).parent_path().parent_path().string() + "/fuera.dll";
    bool named = false;
    for (std::string_view other : FolderCodes()) {
      std::string path;
      if (Exec("GETPATHFROMSTRINGCODE", "StringCode=" + std::string(other) + "\r\nHLNumber=1001\r\n", path) != "")
        continue;
      named = named || IsSameOrBelow(fs::path(beside).parent_path(), fs::path(path.substr(5, path.size() - 7)));
    }
    if (!named) {
      EXPECT_EQ(Exec("COPYFILE", CopyInput(from, beside, "0")),
                Error("Error en TOvSysInfo.CopyFile, con el detalle : (La ruta " + beside +
                      " está fuera de las carpetas de la instalación)"));
    }
  }
  // A level made below the shared working folder is shared too; elsewhere root's 0755.
  struct stat st {};
  ASSERT_EQ(stat((work_ + "nueva").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((App() + "/nueva").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ExecuteTest, CopyCreatesTheDestinationFolderBeforeLookingForTheSource) {
  const std::string missing = work_ + "falta.dll";
  const std::string to = App() + "/recien/creada/a.dll";
  EXPECT_EQ(Exec("COPYFILE", CopyInput(missing, to, "0")),
            Error("Error en TOvSysInfo.CopyFile, con el detalle : (No se pudo copiar el archivo " + missing +
                  " a " + to + ")"));
  EXPECT_TRUE(fs::is_directory(App() + "/recien/creada"));
  EXPECT_FALSE(fs::exists(to));
}

TEST_F(ExecuteTest, AutoCopyWithBothFilesMissingNamesTheDestination) {
  const std::string from = work_ + "falta";
  const std::string to = App() + "/tampoco/OvSysInfo";
  EXPECT_EQ(Exec("AUTOCOPYFILE", CopyInput(from, to, "0")),
            Error("Error en TOvSysInfo.AutoCopyFile, con el detalle : (No existe el archivo " + to + ")"));
  EXPECT_TRUE(fs::is_directory(App() + "/tampoco"));
}

// A move deletes its source through the folder it was opened in, and only
// while the name is still the copied file: a level swapped for a link, or the
// file swapped for another, after the copy, leaves what is there alone.
TEST_F(ExecuteTest, MoveDeletesOnlyTheFileThatWasCopied) {
  const std::string victim = Root() + "/fuera/Comp.dll";
  WriteFile(victim, "ajeno");
  const std::string to = App() + "/Comp.dll";
  struct Case {
    const char* what;
    std::function<void()> race;
    bool copied_file_deleted;
  } cases[] = {
      {"level swapped for a link",
       [&] {
         fs::rename(work_ + "sub", work_ + "sub.real");
         fs::create_directory_symlink(Root() + "/fuera", work_ + "sub");
       },
       true},
      {"file swapped for another",
       [&] {
         fs::rename(work_ + "sub/Comp.dll", work_ + "sub/Comp.old");
         WriteFile(work_ + "sub/Comp.dll", "otro");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ + "sub");
    fs::remove_all(work_ + "sub.real");
    WriteFile(work_ + "sub/Comp.dll", "nuevo");
    TFileCopier::before_source_delete_for_tests = c.race;
    EXPECT_EQ(Exec("COPYFILE", CopyInput(work_ + "sub/Comp.dll", to, "-1")), "");
    TFileCopier::before_source_delete_for_tests = nullptr;
    EXPECT_EQ(ReadFile(to), "nuevo");
    EXPECT_EQ(ReadFile(victim), "ajeno");
    if (c.copied_file_deleted) {
      EXPECT_FALSE(fs::exists(work_ + "sub.real/Comp.dll"));
    } else {
      EXPECT_EQ(ReadFile(work_ + "sub/Comp.dll"), "otro");
      EXPECT_EQ(ReadFile(work_ + "sub/Comp.old"), "nuevo");
    }
  }
}

// The source is read and deleted as the caller: what the caller cannot read
// is not copied, what the caller cannot delete stays; what is installed is
// root's with a fixed mode, whoever owned the source.
TEST_F(ExecuteTest, TheSourceIsReadAndDeletedAsTheCaller) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser admin("exec");
  ASSERT_TRUE(admin.ok());
  fs::permissions(root_.path(), fs::perms(0755));
  auto as_caller = [&](const std::string& process, const std::string& input) {
    std::string out;
    return TOvSysInfo::Execute(process, input, out, admin.uid());
  };

  const std::string secret = Root() + "/privado/secreto.dll";
  WriteFile(secret, "secreto");
  fs::permissions(Root() + "/privado", fs::perms(0700));
  const std::string to = App() + "/Comp.dll";
  EXPECT_EQ(as_caller("COPYFILE", CopyInput(secret, to, "0")),
            Error("Error en TOvSysInfo.CopyFile, con el detalle : (No se pudo copiar el archivo " + secret +
                  " a " + to + ")"));
  EXPECT_FALSE(fs::exists(to));

  const std::string own = work_ + "Propio.exe";
  WriteFile(own, "propio");
  ASSERT_EQ(chown(own.c_str(), admin.uid(), admin.gid()), 0);
  fs::permissions(own, fs::perms(0777));
  EXPECT_EQ(as_caller("COPYFILE", CopyInput(own, to, "-1")), "");
  struct stat st {};
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(own));  // the caller's own file in the work folder: moved

  const std::string roots = work_ + "DeRoot.dll";
  WriteFile(roots, "de root");
  fs::permissions(roots, fs::perms(0644));
  EXPECT_EQ(as_caller("COPYFILE", CopyInput(roots, to, "-1")), "");
  EXPECT_EQ(ReadFile(to), "de root");
  EXPECT_TRUE(fs::exists(roots));  // the sticky folder keeps root's file from the caller
}

TEST(ExecuteGuardTest, ResolvesLinksOfTheExistingPart) {
  TempRoot root;
  fs::create_directories(root / "a/b");
  fs::create_symlink(root / "a/b", root / "a/link");
  fs::create_symlink(root / "nowhere", root / "a/dangling");
  const fs::path base = fs::canonical(root.path());
  EXPECT_EQ(ResolveExecutePath((root / "a/link/x/y").string()), base / "a/b/x/y");
  EXPECT_EQ(ResolveExecutePath((root / "a/./b/").string()), base / "a/b");
  EXPECT_EQ(ResolveExecutePath((root / "a/dangling/x").string()), std::nullopt);
  EXPECT_EQ(ResolveExecutePath((root / "a/b/../b").string()), std::nullopt);
  EXPECT_EQ(ResolveExecutePath("a/b"), std::nullopt);
  EXPECT_EQ(ResolveExecutePath(""), std::nullopt);
  EXPECT_EQ(ResolveExecutePath((root / "a/b\nc").string()), std::nullopt);
  EXPECT_TRUE(IsSameOrBelow(base / "a/b", base / "a"));
  EXPECT_TRUE(IsSameOrBelow(base / "a", base / "a"));
  EXPECT_FALSE(IsSameOrBelow(base / "ab", base / "a"));
  EXPECT_FALSE(IsSameOrBelow(base, base / "a"));
  // The file system's root is never a root of the installation.
  TInstallationFolders folders({"/", "", "relativa"}, {});
  EXPECT_TRUE(folders.Roots().empty());
  EXPECT_THROW(folders.CheckDestination("/etc/x"), EExecutePath);
}

// ---------------------------------------------------------------------------
// AUTOCOPYFILE and the restarter

TEST_F(ExecuteTest, AutoCopyBacksUpReplacesAndStartsTheRestarterOnce) {
  const fs::path marker = InstallRestarter();
  ScopedEnv marker_env(kRestarterMarkerVariable, marker.string());
  const std::string from = work_ + "OvSysInfo";
  const std::string to = App() + "/OvSysInfo";
  WriteFile(from, "nuevo");

  // Failures start no restarter: no destination, a destination outside.
  EXPECT_EQ(Exec("AUTOCOPYFILE", CopyInput(from, to, "-1")),
            Error("Error en TOvSysInfo.AutoCopyFile, con el detalle : (No existe el archivo " + to + ")"));
  const std::string outside = Root() + "/etc/OvSysInfo";
  WriteFile(outside, "ajeno");
  EXPECT_EQ(Exec("AUTOCOPYFILE", CopyInput(from, outside, "-1")),
            Error("Error en TOvSysInfo.AutoCopyFile, con el detalle : (La ruta " + outside +
                  " está fuera de las carpetas de la instalación)"));
  EXPECT_EQ(ReadFile(outside), "ajeno");

  // An old backup is replaced by the current program.
  WriteFile(to, "actual");
  WriteFile(App() + "/OvSysInfo.BAK", "anterior");
  std::string out;
  EXPECT_EQ(Exec("AUTOCOPYFILE", CopyInput(from, to, "-1"), out), "");
  EXPECT_EQ(out, "BKFile=" + App() + "/OvSysInfo.BAK\r\n");
  EXPECT_EQ(ReadFile(to), "nuevo");
  EXPECT_EQ(ReadFile(App() + "/OvSysInfo.BAK"), "actual");
  EXPECT_FALSE(fs::exists(from));

  // Started once, without arguments, in the shared common files folder.
  EXPECT_EQ(WaitForLines(marker, 1), fs::canonical(root_ / "opt/Orvex/Compartido").string() + " 1\n");
}

TEST_F(ExecuteTest, AutoCopyWithoutARestarterFails) {
  // No restarter in the common files folder, none beside this test program.
  const std::string from = Root() + "/descargas/OvSysInfo";
  const std::string to = App() + "/OvSysInfo";
  WriteFile(from, "nuevo");
  WriteFile(to, "actual");
  EXPECT_EQ(Exec("AUTOCOPYFILE", CopyInput(from, to, "True")),
            Error("Error en TOvSysInfo.AutoCopyFile, con el detalle : (No se encontró el programa "
                  "OvSysinfoRestarter)"));
  // The file was replaced; the source outside the work folders stays.
  EXPECT_EQ(ReadFile(to), "nuevo");
  EXPECT_TRUE(fs::exists(from));
}

TEST_F(ExecuteTest, ARestarterOthersMayChangeIsNotStarted) {
  const fs::path marker = InstallRestarter();
  ScopedEnv marker_env(kRestarterMarkerVariable, marker.string());
  fs::permissions(root_ / "opt/Orvex/Compartido/OvSysinfoRestarter", fs::perms(0777));
  const std::string from = work_ + "OvSysInfo";
  WriteFile(from, "nuevo");
  WriteFile(App() + "/OvSysInfo", "actual");
  EXPECT_NE(Exec("AUTOCOPYFILE", CopyInput(from, App() + "/OvSysInfo", "0")), "");
  EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------------------
// RegisterApp

TEST_F(ExecuteTest, RegisterAppReportsEachFileThatFailed) {
  const std::string reg = App() + "/reg/";
  fs::create_directories(reg);
  auto install = [&](const std::string& fixture, const std::string& name) {
    fs::copy_file(Fixture(fixture), reg + name, fs::copy_options::overwrite_existing);
    return reg + name;
  };
  const std::string good = install("regsvr_registers.so", "Bueno.so");
  const std::string no_entry = install("regsvr_no_entry_point.so", "SinEntrada.ocx");
  const std::string fails = install("regsvr_fails.so", "Falla.dll");
  const std::string server = install("regsvr_server", "Servidor.exe");
  const std::string text = reg + "a.txt";
  WriteFile(text, "texto");
  const std::string missing = reg + "Falta.dll";
  const std::string outside = Root() + "/fuera/Otro.ocx";
  fs::create_directories(Root() + "/fuera");
  fs::copy_file(Fixture("regsvr_registers.so"), outside);

  ScopedEnv tool("ORVEX_REGSVR32", BinPath("RegSvr32"));
  ScopedEnv marker("ORVEX_REGSVR_MARKER", Root() + "/entradas.txt");
  ScopedEnv argv("ORVEX_REGSVR_ARGV", Root() + "/argv.txt");

  std::string input;
  for (const std::string& f : {good, missing, text, no_entry, fails, server, outside}) input += f + "\r\n";
  std::string out;
  EXPECT_EQ(Exec("RegisterApp", input, out), "");
  auto q = [](const std::string& f) { return "\"" + f + "\""; };
  const std::string cannot = " No fue posible registrar el archivo, con el mensaje de error ";
  EXPECT_EQ(Lines(out), (std::vector<std::string>{
                            missing + " No existe el archivo",
                            text + " Extensión no reconocida para registrar  (.TXT)",
                            no_entry + cannot + "Error en RegisterDLL: " + no_entry +
                                " (DllRegisterServer procedure not found in " + q(no_entry) + ")",
                            fails + cannot + "Error en RegisterDLL: " + fails + " (Call to DllRegisterServer failed in " +
                                q(fails) + ")",
                            outside + " Exception : (La ruta " + outside +
                                " está fuera de las carpetas de la instalación)",
                        }));
  // The good library ran its entry point (in RegSvr32, then the failing one
  // in RegSvr32 too); the server was started with its switch.
  EXPECT_EQ(ReadFile(Root() + "/entradas.txt"), "DllRegisterServer\nDllRegisterServer\n");
  EXPECT_EQ(WaitForLines(Root() + "/argv.txt", 1), "/regserver\n");

  // All registered: empty output.
  EXPECT_EQ(Exec("RegisterApp", good + "\r\n", out), "");
  EXPECT_EQ(out, "");
}

TEST_F(ExecuteTest, RegisterAppRunsOnlyComponentsNoOneElseCanChange) {
  const std::string open_folder = App() + "/abierta/";
  const std::string reg = App() + "/reg/";
  fs::create_directories(open_folder);
  fs::create_directories(reg);
  fs::permissions(open_folder, fs::perms(0777));
  const std::string writable = reg + "Abierto.exe";
  fs::copy_file(Fixture("regsvr_server"), writable);
  fs::permissions(writable, fs::perms(0777));
  const std::string in_open_folder = open_folder + "Comp.ocx";
  fs::copy_file(Fixture("regsvr_registers.so"), in_open_folder);
  fs::permissions(in_open_folder, fs::perms(0755));
  ScopedEnv argv("ORVEX_REGSVR_ARGV", Root() + "/argv.txt");
  ScopedEnv marker("ORVEX_REGSVR_MARKER", Root() + "/entradas.txt");

  std::string out;
  EXPECT_EQ(Exec("RegisterApp", writable + "\r\n" + in_open_folder + "\r\n", out), "");
  EXPECT_EQ(Lines(out),
            (std::vector<std::string>{
                writable + " Exception : (No se permite ejecutar el programa " + writable +
                    ": otros usuarios pueden escribirlo)",
                in_open_folder + " Exception : (No se permite ejecutar el programa " + in_open_folder +
                    ": otros usuarios pueden escribir en la carpeta " + fs::canonical(open_folder).string() + ")",
            }));
  // Neither ran: the server would have written its arguments, the library its entry.
  EXPECT_FALSE(fs::exists(Root() + "/argv.txt"));
  EXPECT_FALSE(fs::exists(Root() + "/entradas.txt"));
}

}  // namespace
}  // namespace orvex::test
