// The information store's ini files: Platform.Ini, Services.Ini and the
// users' CurrentUser.Ini, and what happens without a data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/uOvApplication.h"
#include "platform/ini_file.h"
#include "tests/sysinfo/service/store_fixture.h"
#include "tests/support/wait.h"

namespace orvex::test {
namespace {
namespace fs = std::filesystem;

class IniTest : public StoreTest {
 protected:
  std::string Opt() const { return Root() + "/opt/"; }
  std::string PlatformIni() const { return DataFolder() + "Platform.Ini"; }
  std::string ServicesIni() const { return DataFolder() + "Services.Ini"; }
  void Install1001() {
    Dravo("1001", "Cliente", S("PRESENTE"));
    Dravo("1001", "PlataformaCliente", S("2"));
  }
};

TEST_F(IniTest, PlatformDefaultsAreWrittenAndFoldersCorrected) {
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformServer()),
            (std::vector<std::string>{
                "SocketPort=2006",
                "SvcConAccRemPort=9098",
                "CommonFilesOrvexServer=" + Opt() + "Orvex/Servidor/",
                "CommonFilesOrvexShared=" + Opt() + "Orvex/Compartido/",
                "CommonFiles=" + Opt(),
                "CommonFilesOrvex=" + Opt() + "Orvex/",
            }));
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformClient()),
            (std::vector<std::string>{
                "CommonFilesOrvexClient=" + Opt() + "Orvex/Cliente/",
                "CommonFilesOrvetShared=" + Opt() + "Orvex/Compartido/",
                "CommonFiles=" + Opt(),
                "CommonFilesOrvex=" + Opt() + "Orvex/",
            }));
  // Only the defaults reach the file; the corrections live in the answer.
  EXPECT_EQ(ReadFile(PlatformIni()),
            "[PlatformServer]\nSocketPort=2006\nSvcConAccRemPort=9098\nCommonFilesOrvexServer=\n"
            "CommonFilesOrvexShared=\n[PlatformClient]\nCommonFilesOrvexClient=\nCommonFilesOrvetShared=\n");
}

TEST_F(IniTest, PlatformPortsAreCorrectedOnlyInTheAnswer) {
  struct Case {
    std::string value, answer;
  } cases[] = {
      {"abc", "9098"}, {"-1", "9098"}, {"", "9098"}, {"9100", "9100"}, {"0", "0"},
  };
  for (const Case& c : cases) {
    WriteFile(PlatformIni(), "[PlatformServer]\nSocketPort=2500\nSvcConAccRemPort=" + c.value + "\n");
    std::vector<std::string> lines = Lines(TOvSysInfo::GetPlatformServer());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SocketPort=2500") << c.value;
    EXPECT_EQ(lines[1], "SvcConAccRemPort=" + c.answer) << c.value;
    EXPECT_EQ(IniFile(PlatformIni()).ReadString("PlatformServer", "SvcConAccRemPort"), c.value);
  }
}

TEST_F(IniTest, ExistingFoldersAreKeptWithTheirSlash) {
  fs::create_directories(Root() + "/mine/shared");
  WriteFile(PlatformIni(), "[PlatformClient]\nCommonFiles=" + Root() + "/mine\nCommonFilesOrvetShared=" +
                               Root() + "/mine/shared/\nCommonFilesOrvexClient=/no/such/folder\n");
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformClient()),
            (std::vector<std::string>{
                "CommonFiles=" + Root() + "/mine/",
                "CommonFilesOrvetShared=" + Root() + "/mine/shared/",
                "CommonFilesOrvexClient=" + Opt() + "Orvex/Cliente/",
                "CommonFilesOrvex=" + Opt() + "Orvex/",
            }));
}

TEST_F(IniTest, CommonProgramFilesVariableNamesTheFolder) {
  setenv("CommonProgramFiles", "/cpf", 1);
  std::vector<std::string> lines = Lines(TOvSysInfo::GetPlatformClient());
  unsetenv("CommonProgramFiles");
  EXPECT_EQ(lines[0], "CommonFilesOrvexClient=/cpf/Orvex/Cliente/");
}

TEST_F(IniTest, SetPlatformWritesLinesWithoutTags) {
  EXPECT_TRUE(TOvSysInfo::SetPlatformServer("SocketPort=<N>2600\r\nOtro=texto\r\n"));
  EXPECT_TRUE(TOvSysInfo::SetPlatformClient("CommonFilesOrvexClient=/x<S>\r\n"));
  IniFile ini(PlatformIni());
  EXPECT_EQ(ini.ReadString("PlatformServer", "SocketPort"), "2600");
  EXPECT_EQ(ini.ReadString("PlatformServer", "Otro"), "texto");
  EXPECT_EQ(ini.ReadString("PlatformClient", "CommonFilesOrvexClient"), "/x");
}

TEST_F(IniTest, ServicesValuesAndTheirDefaults) {
  struct Case {
    const char* content;  // the line of RefreshServicesTime, or nothing
    int expected;
    const char* stored;
  } cases[] = {
      {nullptr, 300, "300"}, {"45", 45, "45"}, {"-1", 300, "300"},
      {"0", 300, "300"},     {"abc", 300, "300"}, {"", 300, "300"},
  };
  for (const Case& c : cases) {
    std::string text = "[SysInfoService]\n";
    if (c.content) text += std::string("RefreshServicesTime=") + c.content + "\n";
    WriteFile(ServicesIni(), text);
    EXPECT_EQ(TOvSysInfo::GetRefreshServicesTime(), c.expected) << (c.content ? c.content : "(none)");
    EXPECT_EQ(IniFile(ServicesIni()).ReadString("SysInfoService", "RefreshServicesTime"), c.stored);
  }
}

TEST_F(IniTest, TimeoutsAreCreatedWithTheirDefaults) {
  TOvSysInfo::LoadTimeouts();
  IniFile ini(ServicesIni());
  EXPECT_EQ(ini.ReadString("SysInfoService", "ConnTimeOut"), "30");
  EXPECT_EQ(ini.ReadString("SysInfoService", "CommandTimeOut"), "30");
  EXPECT_TRUE(TOvSysInfo::WriteServicesValue("Otro", "Valor", 12));
  EXPECT_EQ(TOvSysInfo::ReadServicesValue("Otro", "Valor", 5), 12);
}

TEST_F(IniTest, CurrentUserFileIsCreatedWithItsDefaults) {
  Install1001();
  ScopedEnv domain("ORVEX_DOMAIN", "MYDOM");  // the machine's domain
  std::string expected =
      "UltimoAccesoUsuarioAD=\r\nMenuEx=\r\nFechaUltimoChequeoAnuncios=0\r\nIconSize=0\r\n"
      "Mark_FilesDeleted=\r\nDefaultDestination=Ov_CrRpt85.CrRpt85\r\nShowCopyRight=0\r\n"
      "UltimoAccesoEmpresa=\r\nUltimoAccesoDominio=\r\nUltimoAccesoUsuario=\r\nUsaLogueoRed=0\r\n"
      "UpdateAutomatico=1\r\nShowMenuImage=0\r\nModulesOrder=\r\n\r\n";
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "MYDOM\\ANA", 3), expected);
  std::string file = DataFolder() + "1001/Usuarios/MYDOM/ANA/CurrentUser.Ini";
  EXPECT_TRUE(fs::exists(file));

  EXPECT_TRUE(TOvSysInfo::SetClientCurrentUser("1001", "MYDOM\\ANA",
                                               "UltimoAccesoEmpresa=<S>EMP1\r\nUsaLogueoRed=True<B>\r\n"));
  IniFile ini(file);
  EXPECT_EQ(ini.ReadString("1001", "UltimoAccesoEmpresa"), "EMP1");
  EXPECT_EQ(ini.ReadString("1001", "UsaLogueoRed"), "True");
  // An existing file is answered as it is.
  EXPECT_NE(TOvSysInfo::GetClient("1001", "MYDOM\\ANA", 3).find("UltimoAccesoEmpresa=EMP1\r\n"),
            std::string::npos);
}

TEST_F(IniTest, SetClientCurrentUserRefusals) {
  Install1001();
  Dravo("1002", "Servidor", S("PRESENTE"));  // a server only: no client key
  struct Case {
    std::string key, user;
  } cases[] = {
      {"9999", "ANA"},     // not an installation
      {"1002", "ANA"},     // not a client installation
      {"1001", "..\\x"},   // would leave the data folder
      {"1001", "A\\..\\B"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(TOvSysInfo::SetClientCurrentUser(c.key, c.user, "A=1")) << c.key << " " << c.user;
  }
  EXPECT_FALSE(fs::exists(DataFolder() + "9999"));
  EXPECT_FALSE(fs::exists(DataFolder() + "x"));
}

TEST_F(IniTest, SetClientCurrentUserFailsWhenTheFileCannotBeSaved) {
  Install1001();
  // A file the ini class refuses to load is never overwritten: the save fails.
  std::string file = DataFolder() + "1001/Usuarios/ANA/CurrentUser.Ini";
  WriteFile(file, "[1001]\nA=" + std::string(IniFile::kMaxLineLength + 10, 'x') + "\n");
  EXPECT_FALSE(TOvSysInfo::SetClientCurrentUser("1001", "ANA", "A=1"));
  // A link planted in the shared folder is not followed.
  fs::remove(file);
  fs::create_symlink(Root() + "/elsewhere.ini", file);
  EXPECT_FALSE(TOvSysInfo::SetClientCurrentUser("1001", "ANA", "A=1"));
  EXPECT_FALSE(fs::exists(Root() + "/elsewhere.ini"));
}

// A link or a pipe in CurrentUser.Ini's place is refused, by reads and
// writes alike, without waiting on the pipe and without touching what lies
// there.
TEST_F(IniTest, LinkOrPipeInCurrentUserIniIsRefused) {
  Install1001();
  const std::string file = DataFolder() + "1001/Usuarios/ANA/CurrentUser.Ini";
  const std::string target = Root() + "/elsewhere.ini";
  WriteFile(target, "[1001]\nSecreto=1\n");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"link", [&] { fs::create_symlink(target, file); }},
      {"pipe", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(fs::path(file).parent_path());
    fs::remove(file);
    c.make();
    EXPECT_EQ(TOvSysInfo::GetClient("1001", "ANA", 3),
              "SysInfoException=Error en llave 1001. GetClient, con el detalle : (El archivo " + file +
                  " no es un archivo regular)\r\n");
    EXPECT_FALSE(TOvSysInfo::SetClientCurrentUser("1001", "ANA", "A=1"));
    EXPECT_EQ(fs::symlink_status(file).type(),
              std::string(c.what) == "link" ? fs::file_type::symlink : fs::file_type::fifo);
  }
  EXPECT_EQ(ReadFile(target), "[1001]\nSecreto=1\n");
}

// CurrentUser.Ini holds only the user's preferences: a plain file of the
// user's own is read and, on a write, replaced by the service's.
TEST_F(IniTest, CurrentUserIniOfItsUserIsRead) {
  Install1001();
  const std::string file = DataFolder() + "1001/Usuarios/ANA/CurrentUser.Ini";
  WriteFile(file, "[1001]\nIconSize=2\n");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "ANA", 3), "IconSize=2\r\n\r\n");
  EXPECT_TRUE(TOvSysInfo::SetClientCurrentUser("1001", "ANA", "IconSize=<N>3\r\n"));
  EXPECT_EQ(ReadFile(file), "[1001]\nIconSize=3\n");
}

// A settings file of another user is ignored and left alone, even when no one
// else may write it.
TEST_F(IniTest, SettingsFileOfAnotherUserIsIgnored) {
  WriteFile(PlatformIni(), "[PlatformServer]\nSocketPort=1234\n");
  fs::permissions(PlatformIni(), fs::perms(0644));
  ASSERT_EQ(chown(PlatformIni().c_str(), 65534, 65534), 0);
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformServer())[0], "SocketPort=2006");
  EXPECT_FALSE(TOvSysInfo::SetPlatformServer("SocketPort=1"));
  EXPECT_EQ(ReadFile(PlatformIni()), "[PlatformServer]\nSocketPort=1234\n");
}

// Settings files that others can write are ignored and left alone.
TEST_F(IniTest, UntrustedSettingsFilesAreIgnored) {
  WriteFile(PlatformIni(), "[PlatformServer]\nSocketPort=1234\n");
  WriteFile(ServicesIni(), "[SysInfoService]\nRefreshServicesTime=45\n");
  fs::permissions(PlatformIni(), fs::perms(0666));
  fs::permissions(ServicesIni(), fs::perms(0646));
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformServer())[0], "SocketPort=2006");
  EXPECT_FALSE(TOvSysInfo::SetPlatformServer("SocketPort=1"));
  EXPECT_EQ(TOvSysInfo::GetRefreshServicesTime(), 300);
  EXPECT_FALSE(TOvSysInfo::WriteServicesValue("SysInfoService", "RefreshServicesTime", 10));
  EXPECT_EQ(ReadFile(PlatformIni()), "[PlatformServer]\nSocketPort=1234\n");
  EXPECT_EQ(ReadFile(ServicesIni()), "[SysInfoService]\nRefreshServicesTime=45\n");
}

// A link in a settings file's place is not followed, even to a file that
// would be trusted: the data folder is writable by everyone.
TEST_F(IniTest, LinkedSettingsFilesAreIgnored) {
  const std::string target = Root() + "/elsewhere.ini";
  WriteFile(target, "[PlatformServer]\nSocketPort=1234\n[SysInfoService]\nRefreshServicesTime=45\n");
  fs::permissions(target, fs::perms(0644));
  fs::create_directories(DataFolder());
  fs::create_symlink(target, PlatformIni());
  fs::create_symlink(target, ServicesIni());
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformServer())[0], "SocketPort=2006");
  EXPECT_FALSE(TOvSysInfo::SetPlatformServer("SocketPort=1"));
  EXPECT_EQ(TOvSysInfo::GetRefreshServicesTime(), 300);
  EXPECT_FALSE(TOvSysInfo::WriteServicesValue("SysInfoService", "RefreshServicesTime", 10));
  EXPECT_TRUE(fs::is_symlink(PlatformIni()));
  EXPECT_TRUE(fs::is_symlink(ServicesIni()));
  EXPECT_EQ(ReadFile(target), "[PlatformServer]\nSocketPort=1234\n[SysInfoService]\nRefreshServicesTime=45\n");
}

// An untrusted file is not even opened for reading by its name: a pipe put
// in Platform.Ini's place neither stalls the service nor is replaced.
TEST_F(IniTest, PipeInPlatformIniIsIgnored) {
  fs::create_directories(DataFolder());
  ASSERT_EQ(mkfifo(PlatformIni().c_str(), 0644), 0);
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformServer())[0], "SocketPort=2006");
  EXPECT_FALSE(TOvSysInfo::SetPlatformServer("SocketPort=1"));
  EXPECT_EQ(fs::status(PlatformIni()).type(), fs::file_type::fifo);
}

// A missing settings file is created with the defaults, as the service's own.
TEST_F(IniTest, MissingSettingsFileIsCreatedAsOurs) {
  fs::remove(PlatformIni());
  EXPECT_EQ(Lines(TOvSysInfo::GetPlatformServer())[0], "SocketPort=2006");
  struct stat st {};
  ASSERT_EQ(lstat(PlatformIni().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
  EXPECT_NE(ReadFile(PlatformIni()).find("SocketPort=2006\n"), std::string::npos);
}

// Without a data folder nothing lands in the current folder.
TEST_F(IniTest, NoDataFolder) {
  Install1001();
  hklm_.Write("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
              "Common AppData", S(""));
  ASSERT_EQ(TOvApplication::GetCommonDataFolder(), "");
  fs::path cwd = fs::current_path();
  fs::create_directories(Root() + "/cwd");
  fs::current_path(Root() + "/cwd");

  EXPECT_EQ(TOvSysInfo::GetPlatformServer(),
            "SysInfoException=Error en GetPlatformServer, con el detalle : (No fue posible obtener "
            "la carpeta de datos del sistema)\r\n");
  EXPECT_EQ(TOvSysInfo::GetPlatformClient(),
            "SysInfoException=Error en GetPlatformClient, con el detalle : (No fue posible obtener "
            "la carpeta de datos del sistema)\r\n");
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "ANA", 3),
            "SysInfoException=Error en llave 1001. GetClient, con el detalle : (No fue posible "
            "obtener la carpeta de datos del usuario)\r\n");
  EXPECT_FALSE(TOvSysInfo::SetPlatformServer("A=1"));
  EXPECT_FALSE(TOvSysInfo::SetPlatformClient("A=1"));
  EXPECT_FALSE(TOvSysInfo::SetClientCurrentUser("1001", "ANA", "A=1"));
  EXPECT_FALSE(TOvSysInfo::WriteServicesValue("SysInfoService", "RefreshServicesTime", 10));
  EXPECT_EQ(TOvSysInfo::GetRefreshServicesTime(), 300);
  // The client data still answers, with an empty working folder.
  std::vector<std::string> lines = Lines(TOvSysInfo::GetClient("1001", "ANA", 0));
  EXPECT_EQ(lines.back(), "WorkingDir=");

  EXPECT_TRUE(fs::is_empty(Root() + "/cwd"));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace orvex::test
