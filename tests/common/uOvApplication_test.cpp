#include "common/uOvApplication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_env.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace orvex {
namespace {
namespace fs = std::filesystem;
using test::TempRoot;
using test::WriteFile;

constexpr const char* kShellFolders =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const char* kWinLogon = "Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

// The environment variables these functions read, restored after each test.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    for (const char* name : {"ORVEX_DOMAIN", "SESSIONNAME", "WINSTATIONNAME", "ALLUSERSPROFILE",
                             "WAYLAND_DISPLAY", "DISPLAY", "XDG_RUNTIME_DIR"}) {
      saved_[name] = GetEnv(name);
      UnsetEnv(name);
    }
  }
  ~AppTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) SetEnv(name, *value);
      else UnsetEnv(name);
    }
  }

  std::string DataFolder() const { return (root_ / "var/lib/Orvex").string() + "/"; }
  static std::string Login() { return ToUpper(LoginName()); }
  static bool IsShared(const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 01777;
  }
  static void SetMachineValue(const char* key, const char* name, const std::string& text) {
    Registry(RootKey::kLocalMachine).Write(key, name, RegValue::String(text));
  }

  TempRoot root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AppTest, CommonDataFolderFromTheSeededValue) {
  EXPECT_EQ(TOvApplication::GetCommonDataFolder(), DataFolder());
  EXPECT_TRUE(IsShared(DataFolder()));
  EXPECT_EQ(TOvApplication::GetCommonDataFolder("Logs"), DataFolder() + "Logs/");
  EXPECT_TRUE(IsShared(DataFolder() + "Logs/"));
  EXPECT_EQ(TOvApplication::GetCommonDataFolder("1234\\Wrk\\"), DataFolder() + "1234/Wrk/");
  EXPECT_TRUE(IsShared(DataFolder() + "1234/"));
  EXPECT_TRUE(IsShared(DataFolder() + "1234/Wrk/"));
}

TEST_F(AppTest, CommonAppDataValueIsExpandedOnce) {
  SetEnv("ALLUSERSPROFILE", (root_ / "all").string());
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"%ALLUSERSPROFILE%/AppData", (root_ / "all/AppData/Orvex").string() + "/"},
      {"%ALLUSERSPROFILE%\\Application Data", (root_ / "all/Application Data/Orvex").string() + "/"},
      {(root_ / "plain").string(), (root_ / "plain/Orvex").string() + "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SetMachineValue(kShellFolders, "Common AppData", c.value);
    EXPECT_EQ(TOvApplication::GetCommonDataFolder(), c.expected) << c.value;
    if (!c.expected.empty()) {
      EXPECT_TRUE(fs::is_directory(c.expected));
    }
  }
}

TEST_F(AppTest, ExpandFirstVariable) {
  SetEnv("ALLUSERSPROFILE", "/todos");
  SetEnv("ORVEX_DOMAIN", "DOM");
  const std::pair<const char*, const char*> cases[] = {
      {"%ALLUSERSPROFILE%/Datos", "/todos/Datos"},
      {"%ALLUSERSPROFILE%/%ORVEX_DOMAIN%", "/todos/%ORVEX_DOMAIN%"},
      {"a/%ORVEX_DOMAIN%/b", "a/DOM/b"},
      {"/sin/variables", "/sin/variables"},
      {"100%", "100%"},
      {"%NO_EXISTE_VARIABLE_X%/x", "/x"},
      {"a%%b", "ab"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TOvApplication::ExpandFirstVariable(text), expected) << text;
  }
}

TEST_F(AppTest, CurrentUserName) {
  EXPECT_EQ(TOvApplication::GetCurrentUserName(), ToUpper(ShortHostName()) + "\\" + Login());
  SetEnv("ORVEX_DOMAIN", "mydom");
  EXPECT_EQ(TOvApplication::GetCurrentUserName(), "MYDOM\\" + Login());
  SetEnv("ORVEX_DOMAIN", std::string(300, 'd'));
  EXPECT_EQ(TOvApplication::GetCurrentUserName().size(), 250u);
}

TEST_F(AppTest, UserDataFolderOfTheProcessUser) {
  SetEnv("ORVEX_DOMAIN", "MYDOM");
  std::string expected = DataFolder() + "1234/Usuarios/MYDOM/" + Login() + "/";
  EXPECT_EQ(TOvApplication::GetUserDataFolder("1234", ""), expected);
  for (const char* level : {"1234/", "1234/Usuarios/", "1234/Usuarios/MYDOM/"}) {
    EXPECT_TRUE(IsShared(DataFolder() + level)) << level;
  }
  EXPECT_TRUE(IsShared(expected));
  EXPECT_EQ(TOvApplication::GetUserDataFolder("1234", "mydom\\ana"),
            DataFolder() + "1234/Usuarios/mydom/ana/");
}

TEST_F(AppTest, FolderTextsAreMadeSafeOrRefused) {
  struct Case {
    std::string key, user;
    std::string expected;  // below the data folder; empty: refused
  };
  const Case cases[] = {
      {"12?4", "DOM\\ANA", "12-4/Usuarios/DOM/ANA/"},
      {"1234", "a/b", "1234/Usuarios/a-b/"},
      {"1234", "a*b<c>|\"d", "1234/Usuarios/a-b-c---d/"},
      {"1234", "../../etc", "1234/Usuarios/..-..-etc/"},
      {"..", "ANA", ""},
      {".", "ANA", ""},
      {"", "ANA", ""},
      {"a\\..\\b", "ANA", ""},
      {"12\x01", "ANA", ""},
      {"1234", "..", ""},
      {"1234", "DOM\\", ""},
      {"1234", "DOM\\\\ANA", ""},
      {"1234", "DOM\\AN\nA", ""},
  };
  for (const Case& c : cases) {
    std::string folder = TOvApplication::GetUserDataFolder(c.key, c.user);
    EXPECT_EQ(folder, c.expected.empty() ? "" : DataFolder() + c.expected) << c.key << " " << c.user;
  }
  EXPECT_EQ(TOvApplication::GetCommonDataFolder(".."), "");
  EXPECT_EQ(TOvApplication::GetCommonDataFolder("a\\..\\b"), "");
  EXPECT_EQ(TOvApplication::GetCommonDataFolder("\\Logs\\"), DataFolder() + "Logs/");
  // Nothing was made outside the data folder.
  std::vector<std::string> names;  // the data folder and the registry's own
  for (const auto& entry : fs::directory_iterator(root_ / "var/lib")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Orvex", "orvex"}));
  EXPECT_FALSE(fs::exists(root_ / "etc"));
}

TEST_F(AppTest, SanitizeFolder) {
  struct Case {
    std::string text, expected;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"a\\b", "a/b/", true},
      {"\\x\\", "x/", true},
      {"a/b?", "a-b-/", true},
      {"..\\x", "", false},
      {"a\\\\b", "", false},
      {"a\tb", "", false},
  };
  for (const Case& c : cases) {
    std::string folder = c.text;
    EXPECT_EQ(TOvApplication::SanitizeFolder(folder), c.ok) << c.text;
    EXPECT_EQ(folder, c.expected) << c.text;
  }
}

TEST_F(AppTest, ForceFolder) {
  std::string folder = (root_ / "x/y").string();
  EXPECT_TRUE(TOvApplication::ForceFolder(folder));
  EXPECT_EQ(folder, (root_ / "x/y").string() + "/");
  EXPECT_TRUE(fs::is_directory(folder));
  WriteFile(root_ / "file", "x");
  for (std::string bad : {std::string(), (root_ / "file").string(), (root_ / "x/../z").string(),
                          (root_ / "x/./z").string(), (root_ / "x\x01").string()}) {
    EXPECT_FALSE(TOvApplication::ForceFolder(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "z"));

  // Sanitised before it is created: the folder made is the one handed back.
  std::string odd = (root_ / "a?b/c*d|e").string();
  EXPECT_TRUE(TOvApplication::ForceFolder(odd));
  EXPECT_EQ(odd, (root_ / "a-b/c-d-e").string() + "/");
  EXPECT_TRUE(fs::is_directory(root_ / "a-b/c-d-e"));
  EXPECT_FALSE(fs::exists(root_ / "a?b"));
}

TEST_F(AppTest, ExistingFoldersAreLeftAndLinksRefused) {
  fs::create_directories(root_ / "var/lib/Orvex/Logs");
  fs::permissions(root_ / "var/lib/Orvex/Logs", fs::perms(0755), fs::perm_options::replace);
  EXPECT_EQ(TOvApplication::GetCommonDataFolder("Logs"), DataFolder() + "Logs/");
  struct stat st {};
  ASSERT_EQ(::stat((DataFolder() + "Logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "var/lib/Orvex/1234");
  EXPECT_EQ(TOvApplication::GetCommonDataFolder("1234\\Wrk"), "");
  EXPECT_EQ(TOvApplication::GetUserDataFolder("1234", "DOM\\ANA"), "");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(AppTest, TerminalName) {
  std::string host = ShortHostName().substr(0, 49);
  struct Case {
    const char* session;  // nullptr: unset
    const char* winstation;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, host},
      {"Console", nullptr, host},
      {"CONSOLE", "WS1", host},
      {"RDP-Tcp#3", nullptr, host + "{RDP-Tcp#3}"},
      {nullptr, "WS1", host + "{WS1}"},
      {"", "WS1", host + "{WS1}"},
  };
  for (const Case& c : cases) {
    if (c.session) SetEnv("SESSIONNAME", c.session);
    else UnsetEnv("SESSIONNAME");
    if (c.winstation) SetEnv("WINSTATIONNAME", c.winstation);
    else UnsetEnv("WINSTATIONNAME");
    EXPECT_EQ(TOvApplication::GetTerminalName(), c.expected)
        << (c.session ? c.session : "(unset)") << " " << (c.winstation ? c.winstation : "(unset)");
  }
}

TEST_F(AppTest, ShellProgram) {
  EXPECT_EQ(TOvApplication::GetShellProgram(), "x-session-manager");
  const std::pair<const char*, const char*> cases[] = {
      {"", "explorer.exe"},
      {"C:\\WINDOWS\\Explorer.EXE", "explorer.exe"},
      {"/usr/bin/startxfce4", "startxfce4"},
      {"C:\\Shells\\mishell.exe", "mishell.exe"},
  };
  for (const auto& [value, expected] : cases) {
    SetMachineValue(kWinLogon, "Shell", value);
    EXPECT_EQ(TOvApplication::GetShellProgram(), expected) << value;
  }
}

// A running process named `name` (a link to sleep), ended with the test.
class NamedChild {
 public:
  NamedChild(const fs::path& folder, const std::string& name) {
    fs::path link = folder / name;
    fs::create_symlink("/bin/sleep", link);
    std::string program = link.string();
    char* argv[] = {program.data(), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 1000; ++i) {
      auto p = ReadProcess(pid_);
      if (p && p->command_name == name) break;
      ::usleep(1000);
    }
  }
  ~NamedChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST_F(AppTest, ShellProcessOfTheCallersSession) {
  // The caller runs either in a login session (the child inherits it) or as
  // a service without one (root takes any owner, others their own), so the
  // child is found in both cases.
  NamedChild shell(root_.path(), "orvexshell");
  SetMachineValue(kWinLogon, "Shell", "/usr/bin/OrvexShell");
  EXPECT_EQ(TOvApplication::OpenShellProcess(), shell.pid());
  EXPECT_EQ(TOvApplication::GetShellProcessUser(), TOvApplication::GetCurrentUserName());

  SetMachineValue(kWinLogon, "Shell", "no-existe-shell");
  EXPECT_EQ(TOvApplication::OpenShellProcess(), 0);
  try {
    TOvApplication::GetShellProcessUser();
    FAIL();
  } catch (const OvApplicationError& e) {
    EXPECT_STREQ(e.what(), "No se encontró el proceso del escritorio no-existe-shell");
  }
}

// A listening AF_UNIX socket standing for a display server.
class DisplaySocket {
 public:
  explicit DisplaySocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~DisplaySocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(AppTest, InteractiveUserNeedsADisplayAndNoSinUsuarioFile) {
  std::string program_folder = (root_ / "bin").string();
  fs::create_directories(program_folder);
  EXPECT_FALSE(TOvApplication::IsInteractiveUser(program_folder));  // no display

  DisplaySocket display(root_ / "wayland-0");
  SetEnv("WAYLAND_DISPLAY", (root_ / "wayland-0").string());
  EXPECT_TRUE(TOvApplication::IsInteractiveUser(program_folder));
  SetEnv("WAYLAND_DISPLAY", "wayland-0");
  SetEnv("XDG_RUNTIME_DIR", root_.path().string());
  EXPECT_TRUE(TOvApplication::IsInteractiveUser(program_folder));

  EXPECT_FALSE(TOvApplication::IsInteractiveUser((root_ / "missing").string()));
  WriteFile(root_ / "bin/sinusuario.TXT", "");
  EXPECT_FALSE(TOvApplication::IsInteractiveUser(program_folder));
  fs::remove(root_ / "bin/sinusuario.TXT");

  display.Close();  // the socket file stays, nobody answers
  EXPECT_FALSE(TOvApplication::IsInteractiveUser(program_folder));
  UnsetEnv("WAYLAND_DISPLAY");
  SetEnv("DISPLAY", "otra-maquina:0");
  EXPECT_FALSE(TOvApplication::IsInteractiveUser(program_folder));
}

}  // namespace
}  // namespace orvex
