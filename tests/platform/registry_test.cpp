#include "platform/registry.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/state_root.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempRoot;
using test::WriteFile;

class RegistryTest : public ::testing::Test {
 protected:
  TempRoot root;
  Registry hklm{RootKey::kLocalMachine};
  Registry hkcu{RootKey::kCurrentUser};
  Registry hkcr{RootKey::kClassesRoot};
};

TEST_F(RegistryTest, EveryTypeSurvivesTheHiveFile) {
  const std::pair<const char*, RegValue> values[] = {
      {"Sz", RegValue::String("C:\\Prog \"uno\"")},
      {"Lines", RegValue::String("uno\r\ndos\n")},
      {"Expand", RegValue::ExpandString("%ALLUSERSPROFILE%\\Datos")},
      {"Dword", RegValue::Dword(2006)},
      {"Qword", RegValue::Qword(0xFFFFFFFFFFULL)},
      {"Binary", RegValue::Binary(std::vector<uint8_t>(151, 0xA5))},
      {"Multi", RegValue::MultiString({"uno", "", "tres"})},
  };
  for (const auto& [name, value] : values) hklm.Write("Software\\Orvex\\Velmo\\1234", name, value);
  // A hive written by another process: parse the file, not what this one cached.
  std::string text = ReadFile(MachineHivePath());
  RegKey reparsed("HKLM");
  for (const auto& e : ParseRegFile(text)) ApplyRegEntry(reparsed, SplitRootPath(e.key).second, e);
  for (const auto& [name, value] : values) {
    EXPECT_EQ(hklm.Read("Software\\Orvex\\Velmo\\1234", name), value) << name;
    ASSERT_NE(reparsed.Find("Software\\Orvex\\Velmo\\1234"), nullptr);
    EXPECT_EQ(*reparsed.Find("Software\\Orvex\\Velmo\\1234")->FindValue(name), value) << name;
  }
  EXPECT_EQ(hklm.ValueNames("Software\\Orvex\\Velmo\\1234").size(), std::size(values));
}

TEST_F(RegistryTest, AReadSnapshotSeesOneHiveAndItsOwnWrites) {
  hklm.Write("Software\\Orvex", "Valor", RegValue::String("antes"));
  const std::string before = ReadFile(MachineHivePath());
  // Another program's change: the same file with the value replaced.
  const std::string changed = ReplaceAll(before, "\"antes\"", "\"de otro\"");
  ASSERT_NE(changed, before);
  {
    RegistryReadSnapshot snapshot;
    EXPECT_EQ(hklm.Read("Software\\Orvex", "Valor"), RegValue::String("antes"));
    WriteFile(MachineHivePath(), changed);
    EXPECT_EQ(hklm.Read("Software\\Orvex", "Valor"), RegValue::String("antes"));  // one look per hive
    hklm.Write("Software\\Orvex", "Propio", RegValue::Dword(7));
    EXPECT_EQ(hklm.Read("Software\\Orvex", "Propio"), RegValue::Dword(7));  // its own write is seen
    EXPECT_EQ(hklm.Read("Software\\Orvex", "Valor"), RegValue::String("de otro"));  // with the file as it is
  }
  WriteFile(MachineHivePath(), before);
  EXPECT_EQ(hklm.Read("Software\\Orvex", "Valor"), RegValue::String("antes"));  // outside, every read looks
}

TEST_F(RegistryTest, NamesKeepTheirSpellingAndCompareWithoutCase) {
  hklm.Write("Software\\Orvex\\Velmo\\1234\\Client", "DataPort", RegValue::Dword(2006));
  hklm.Write("SOFTWARE\\orvex\\VELMO\\1234\\CLIENT", "dataport", RegValue::Dword(3000));
  hklm.Write("\\Software\\Orvex\\Velmo\\zeta\\", "Año", RegValue::String("x"));
  hklm.CreateKey("Software\\Orvex\\Velmo\\Alfa");
  hklm.CreateKey("Software\\Orvex\\Velmo\\ÁRBOL");
  EXPECT_EQ(hklm.Read("software\\ORVEX\\velmo\\1234\\client", "DATAPORT"), RegValue::Dword(3000));
  EXPECT_EQ(hklm.ValueNames("Software\\Orvex\\Velmo\\1234\\Client"), std::vector<std::string>{"DataPort"});
  EXPECT_EQ(hklm.Read("Software\\Orvex\\Velmo\\ZETA", "AÑO"), RegValue::String("x"));
  EXPECT_EQ(hklm.SubKeyNames("Software\\Orvex\\Velmo"),
            (std::vector<std::string>{"1234", "Alfa", "zeta", "ÁRBOL"}));
  EXPECT_TRUE(hklm.KeyExists("software\\orvex\\velmo\\alfa"));
  EXPECT_FALSE(hklm.KeyExists("Software\\Orvex\\Velmo\\Beta"));
  EXPECT_TRUE(hklm.SubKeyNames("Software\\Nada").empty());
  EXPECT_FALSE(hklm.Read("Software\\Nada", "x").has_value());
  // Empty keys are kept in the file.
  EXPECT_NE(ReadFile(MachineHivePath()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvex\\Velmo\\Alfa]\n"),
            std::string::npos);
}

TEST_F(RegistryTest, DeletesValuesAndWholeKeys) {
  hklm.Write("Software\\A\\B\\C", "v", RegValue::Dword(1));
  hklm.Write("Software\\A", "w", RegValue::Dword(2));
  EXPECT_TRUE(hklm.DeleteValue("software\\a", "W"));
  EXPECT_FALSE(hklm.DeleteValue("Software\\A", "w"));
  EXPECT_FALSE(hklm.DeleteValue("Software\\Nada", "w"));
  EXPECT_TRUE(hklm.DeleteKey("Software\\a\\b"));
  EXPECT_FALSE(hklm.KeyExists("Software\\A\\B\\C"));
  EXPECT_TRUE(hklm.KeyExists("Software\\A"));
  EXPECT_FALSE(hklm.DeleteKey("Software\\A\\B"));
  EXPECT_THROW(hklm.DeleteKey("\\"), RegistryError);
}

TEST_F(RegistryTest, UpdateAppliesSeveralChangesAtOnce) {
  hklm.Update([](RegKey& top) {
    top.Create("Software\\X").SetValue("a", RegValue::Dword(1));
    top.Create("Software\\Y").SetValue("b", RegValue::Dword(2));
  });
  EXPECT_EQ(hklm.Read("Software\\X", "a"), RegValue::Dword(1));
  EXPECT_EQ(hklm.Read("Software\\Y", "b"), RegValue::Dword(2));
  // A change that throws writes nothing.
  EXPECT_THROW(hklm.Update([](RegKey& top) {
    top.Create("Software\\Z");
    throw RegistryError("no");
  }),
               RegistryError);
  EXPECT_FALSE(hklm.KeyExists("Software\\Z"));
  RegKey snap = hklm.Snapshot();
  EXPECT_NE(snap.Find("Software\\X"), nullptr);
}

TEST_F(RegistryTest, ClassesRootMergesTheUserOverTheMachine) {
  hklm.Write("Software\\Classes\\VelmoCli.LogOn", "", RegValue::String("máquina"));
  hklm.Write("Software\\Classes\\VelmoCli.LogOn", "Solo", RegValue::String("lm"));
  hklm.CreateKey("Software\\Classes\\VelmoCli.LogOn\\CLSID");
  hkcu.Write("Software\\Classes\\VelmoCli.LogOn", "", RegValue::String("usuario"));
  hkcu.CreateKey("Software\\Classes\\VelmoCli.LogOn\\Bclave");
  hkcu.CreateKey("Software\\Classes\\velmocli.logon\\clsid");
  EXPECT_EQ(hkcr.Read("VelmoCli.LogOn", ""), RegValue::String("usuario"));
  EXPECT_EQ(hkcr.Read("velmocli.logon", "solo"), RegValue::String("lm"));
  EXPECT_EQ(hkcr.SubKeyNames("VelmoCli.LogOn"), (std::vector<std::string>{"Bclave", "clsid"}));
  EXPECT_EQ(hkcr.ValueNames("VelmoCli.LogOn"), (std::vector<std::string>{"", "Solo"}));
  RegKey merged = hkcr.Snapshot();
  ASSERT_NE(merged.Find("VelmoCli.LogOn"), nullptr);
  EXPECT_EQ(*merged.Find("VelmoCli.LogOn")->FindValue(""), RegValue::String("usuario"));

  hkcr.Write("VelmoUpdateAdministrator.UpdateAdministrator", "", RegValue::String("x"));
  Registry& written_to = geteuid() == 0 ? hklm : hkcu;
  Registry& untouched = geteuid() == 0 ? hkcu : hklm;
  EXPECT_TRUE(written_to.KeyExists("Software\\Classes\\VelmoUpdateAdministrator.UpdateAdministrator"));
  EXPECT_FALSE(untouched.KeyExists("Software\\Classes\\VelmoUpdateAdministrator.UpdateAdministrator"));
}

std::string HomeOfProcess() {
  passwd* pw = getpwuid(geteuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return getenv("HOME");
}

TEST_F(RegistryTest, NewHivesAreSeededWithTheSystemValues) {
  EXPECT_EQ(hklm.Read("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      "Common AppData"),
            RegValue::String((root.path() / "var/lib").string()));
  EXPECT_EQ(hklm.Read("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon", "Shell"),
            RegValue::String("x-session-manager"));
  EXPECT_TRUE(fs::exists(MachineHivePath()));

  std::string home = HomeOfProcess();
  const std::pair<const char*, std::string> folders[] = {
      {"AppData", home + "/.config"},
      {"Local AppData", home + "/.local/share"},
      {"Desktop", home + "/Desktop"},
      {"Personal", home + "/Documents"},
      {"Programs", home + "/.local/share/applications"},
      {"Start Menu", home + "/.local/share/applications"},
      {"Startup", home + "/.config/autostart"},
  };
  for (const char* key : {"Shell Folders", "User Shell Folders"}) {
    for (const auto& [name, path] : folders) {
      EXPECT_EQ(hkcu.Read(std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\") + key, name),
                RegValue::String(path))
          << key << " " << name;
    }
  }
  fs::path hive = UserHivePath(ProcessLogin());
  EXPECT_EQ(hive, root.path() / "var/lib/orvex/registry/users" / (ProcessLogin() + ".reg"));
  struct stat st{};
  ASSERT_EQ(stat(hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(hive.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(RegistryTest, AReaderThatCannotCreateTheHiveReadsTheSeed) {
  // A file where the registry folder should be stops every user, root too.
  WriteFile(root.path() / "var/lib/orvex/registry", "");
  EXPECT_EQ(hklm.Read("Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon", "Shell"),
            RegValue::String("x-session-manager"));
  EXPECT_TRUE(hkcu.KeyExists("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"));
  EXPECT_THROW(hklm.Write("Software\\X", "a", RegValue::Dword(1)), RegistryError);
}

TEST_F(RegistryTest, AReaderOnAReadOnlyRootReadsTheSeed) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through read-only folders";
  fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(hklm.Read("Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon", "Shell"),
            RegValue::String("x-session-manager"));
  EXPECT_FALSE(fs::exists(MachineHivePath()));
  EXPECT_THROW(hklm.Write("Software\\X", "a", RegValue::Dword(1)), RegistryError);
  fs::permissions(root.path(), fs::perms::owner_all);
}

TEST_F(RegistryTest, ACorruptHiveIsNeverOverwritten) {
  const std::string corrupt =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\"a\"=dword:xx\n";
  WriteFile(MachineHivePath(), corrupt);
  try {
    hklm.Read("Software", "a");
    ADD_FAILURE() << "read a corrupt hive";
  } catch (const RegistryError& e) {
    EXPECT_EQ(std::string(e.what()), "El archivo del Registro " + MachineHivePath().string() +
                                         " está dañado: línea 4: valor DWORD no válido");
  }
  EXPECT_THROW(hklm.Write("Software", "a", RegValue::Dword(1)), RegistryError);
  EXPECT_THROW(hklm.DeleteKey("Software"), RegistryError);
  EXPECT_EQ(ReadFile(MachineHivePath()), corrupt);
  // A hive holding keys of another root is as corrupt.
  WriteFile(MachineHivePath(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n");
  EXPECT_THROW(hklm.KeyExists("X"), RegistryError);
}

TEST_F(RegistryTest, HivesOthersCanWriteAreRefused) {
  hkcu.Write("Software\\X", "a", RegValue::Dword(1));
  fs::path hive = UserHivePath(ProcessLogin());
  fs::permissions(hive, fs::perms::others_write, fs::perm_options::add);
  EXPECT_THROW(hkcu.Read("Software\\X", "a"), RegistryError);
  EXPECT_THROW(hkcu.Write("Software\\X", "a", RegValue::Dword(2)), RegistryError);
  if (geteuid() == 0) {
    // A user's hive that belongs to somebody else is not that user's.
    fs::permissions(hive, fs::perms::others_write, fs::perm_options::remove);
    Registry(RootKey::kCurrentUser, "nobody").Write("Software\\X", "a", RegValue::Dword(1));
    ASSERT_EQ(chown(UserHivePath("nobody").c_str(), 0, 0), 0);  // root's: trusted
    EXPECT_EQ(Registry(RootKey::kCurrentUser, "nobody").Read("Software\\X", "a"), RegValue::Dword(1));
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(hive.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_THROW(hkcu.Read("Software\\X", "a"), RegistryError);
  }
}

// The machine's hive is a trusted file: a pipe in its place or a hive of a
// user is refused at once (never waited on, never read, never overwritten).
TEST_F(RegistryTest, APipeOrAUsersMachineHiveIsRefused) {
  fs::create_directories(MachineHivePath().parent_path());
  ASSERT_EQ(mkfifo(MachineHivePath().c_str(), 0644), 0);
  try {
    hklm.Read("Software", "a");
    ADD_FAILURE() << "read a pipe";
  } catch (const RegistryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "El archivo del Registro " + MachineHivePath().string() + " no se usa: no es un archivo regular");
  }
  EXPECT_THROW(hklm.Write("Software", "a", RegValue::Dword(1)), RegistryError);
  struct stat st {};
  ASSERT_EQ(lstat(MachineHivePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  fs::remove(MachineHivePath());

  // A user's pipe in the users folder is refused the same way.
  fs::create_directories(UserHivePath(ProcessLogin()).parent_path());
  ASSERT_EQ(mkfifo(UserHivePath(ProcessLogin()).c_str(), 0600), 0);
  EXPECT_THROW(hkcu.Read("Software", "a"), RegistryError);

  if (!test::ThrowawayUser::Available()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  test::ThrowawayUser user("hive");
  ASSERT_TRUE(user.ok());
  hklm.Write("Software\\Orvex", "SystemDir", RegValue::String("/opt/sys"));
  // The user redirects an installation in a hive of their own.
  WriteFile(MachineHivePath(), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvex]\n"
                               "\"SystemDir\"=\"/home/atacante\"\n");
  ASSERT_EQ(chown(MachineHivePath().c_str(), user.uid(), user.gid()), 0);
  fs::permissions(MachineHivePath(), fs::perms(0644));
  try {
    hklm.Read("Software\\Orvex", "SystemDir");
    ADD_FAILURE() << "read a user's machine hive";
  } catch (const RegistryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "El archivo del Registro " + MachineHivePath().string() + " no se usa: pertenece a otro usuario");
  }
  EXPECT_THROW(hklm.Write("Software\\Orvex", "SystemDir", RegValue::String("/x")), RegistryError);
  // Root's again: believed.
  ASSERT_EQ(chown(MachineHivePath().c_str(), 0, 0), 0);
  EXPECT_EQ(hklm.Read("Software\\Orvex", "SystemDir"), RegValue::String("/home/atacante"));
}

TEST_F(RegistryTest, OnlyRootWritesAnotherUsersHive) {
  Registry other(RootKey::kCurrentUser, "otro-usuario");
  EXPECT_EQ(other.Read("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "AppData"),
            RegValue::String("/home/otro-usuario/.config"));
  if (geteuid() != 0) {
    EXPECT_THROW(other.Write("Software\\X", "a", RegValue::Dword(1)), RegistryError);
    EXPECT_FALSE(fs::exists(UserHivePath("otro-usuario")));
  } else {
    other.Write("Software\\X", "a", RegValue::Dword(1));
    EXPECT_EQ(other.Read("Software\\X", "a"), RegValue::Dword(1));
  }
}

TEST_F(RegistryTest, LoginsThatLeaveTheUsersFolderAreRefused) {
  for (const char* login : {"../HKLM", "a/b", "..", ""}) {
    if (!*login) continue;  // empty means the process's own login
    EXPECT_THROW(Registry(RootKey::kCurrentUser, login).Read("X", "a"), RegistryError) << login;
  }
  EXPECT_FALSE(fs::exists(root.path() / "var/lib/orvex/registry/HKLM.reg.reg"));
}

// Writes `count` values named <prefix><n> into HKLM, one write each.
void WriteMany(const std::string& prefix, int count) {
  Registry hklm(RootKey::kLocalMachine);
  for (int i = 0; i < count; ++i) hklm.Write("Software\\Carrera", prefix + std::to_string(i), RegValue::Dword(i));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  hklm.CreateKey("Software\\Carrera");
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        WriteMany(prefix, 200);
      } catch (...) {
        rc = 1;
      }
      _exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names = hklm.ValueNames("Software\\Carrera");
  EXPECT_EQ(names.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(hklm.Read("Software\\Carrera", "a" + std::to_string(i)), RegValue::Dword(i));
    EXPECT_EQ(hklm.Read("Software\\Carrera", "b" + std::to_string(i)), RegValue::Dword(i));
  }
}

TEST_F(RegistryTest, AWriterKilledInTheMiddleLeavesAHiveThatParses) {
  hklm.CreateKey("Software\\Carrera");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      WriteMany("v", 1000000);
    } catch (...) {
    }
    _exit(0);
  }
  // Let it get well under way, then kill it wherever it stands.
  while (Registry(RootKey::kLocalMachine).ValueNames("Software\\Carrera").size() < 50) usleep(1000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string text = ReadFile(MachineHivePath());
  ASSERT_NO_THROW(ParseRegFile(text));
  std::vector<std::string> names = hklm.ValueNames("Software\\Carrera");
  ASSERT_GE(names.size(), 50u);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "v" + std::to_string(i));
  // The next writer goes on and clears what the dead one left behind.
  hklm.Write("Software\\Carrera", "after", RegValue::Dword(1));
  for (const auto& entry : fs::directory_iterator(MachineHivePath().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".HKLM.reg.tmp-")) << entry.path();
}

}  // namespace
}  // namespace orvex
