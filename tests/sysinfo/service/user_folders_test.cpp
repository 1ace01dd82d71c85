// The folders and files the information store keeps for users, attacked by
// another local user: squatted and linked folder levels, a level swapped for
// a link while the store works, names of other domains, files the user could
// not read, and a kernel without openat2. The store is called from a thread
// acting for the victim, as the service serves the victim's call; the
// attacker's steps run in a process of a throw-away user.
#include "sysinfo/service/user_folders.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/wait.h"
#include "tests/sysinfo/service/store_fixture.h"

namespace orvex::test {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Owner {
  uid_t uid = 0;
  mode_t mode = 0;
  bool folder = false;
  bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& o, std::ostream* os) {
  *os << "{uid " << o.uid << ", " << std::oct << o.mode << std::dec
      << (o.folder ? ", carpeta}" : "}");
}

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_mode & 07777, S_ISDIR(st.st_mode)};
}

// Entries of `folder` whose name starts with `prefix`.
std::vector<std::string> EntriesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

class UserFoldersTest : public StoreTest {
 protected:
  UserFoldersTest() {
    // Other users must reach the data folder through the test's root.
    chmod(root_.path().c_str(), 0755);
    fs::create_directories(Root() + "/var/lib");
    chmod((Root() + "/var").c_str(), 0755);
    chmod((Root() + "/var/lib").c_str(), 0755);
    WriteFile(DataFolder() + "Log.Ini",
              ReplaceAll(LogIniDefaultConfig(DataFolder() + "Logs/"), "Archivo_Texto_Nivel=1\n",
                         "Archivo_Texto_Nivel=4095\n"));
    chmod((DataFolder() + "Log.Ini").c_str(), 0644);
    chmod(DataFolder().c_str(), 01777);
    ResetLogFileForTests();
    Batch([&] {
      Dravo("1001", "Cliente", S("PRESENTE"));
      Dravo("1001", "PlataformaCliente", S("2"));
    });
  }
  ~UserFoldersTest() override { ResetLogFileForTests(); }

  std::string Log() const { return ReadFile(DataFolder() + "Logs/" + ProgramName() + ".log"); }
  std::string Installation() const { return DataFolder() + "1001"; }
  std::string Users() const { return Installation() + "/Usuarios"; }
  static std::string Upper(const ThrowawayUser& u) { return ToUpper(u.login()); }

  // The store's answer to the victim's own call.
  std::string SettingsOf(const ThrowawayUser& victim) {
    ScopedActingUid acting(victim.uid());
    return TOvSysInfo::GetClient("1001", Upper(victim), TOvSysInfo::kUserSettings);
  }
  bool SaveFor(const ThrowawayUser& victim, const std::string& input) {
    ScopedActingUid acting(victim.uid());
    return TOvSysInfo::SetClientCurrentUser("1001", Upper(victim), input);
  }
};

TEST_F(UserFoldersTest, FoldersGetTheirOwnersAndModes) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser ana("ana");
  ASSERT_TRUE(ana.ok());
  const std::string domain = TOvApplication::GetCurrentUserName().substr(
      0, TOvApplication::GetCurrentUserName().find('\\'));

  EXPECT_TRUE(SaveFor(ana, "MenuEx=propio\r\n"));
  {
    ScopedActingUid acting(ana.uid());
    EXPECT_TRUE(TOvSysInfo::SetClientCurrentUser("1001", ToLower(domain) + "\\" + Upper(ana),
                                                 "MenuEx=con dominio\r\n"));
  }
  std::vector<std::string> lines = Lines(TOvSysInfo::GetClient("1001", "", 0));
  EXPECT_EQ(lines.back(), "WorkingDir=" + Installation() + "/Wrk/");

  const std::string own = Users() + "/" + Upper(ana);
  const std::string in_domain = Users() + "/" + ToLower(domain) + "/" + Upper(ana);
  struct Case {
    std::string path;
    Owner owner;
  } cases[] = {
      {Installation(), {0, 01777, true}},
      {Installation() + "/Wrk", {0, 01777, true}},
      {Users(), {0, 0755, true}},
      {own, {ana.uid(), 0700, true}},
      {Users() + "/" + ToLower(domain), {0, 0755, true}},
      {in_domain, {ana.uid(), 0700, true}},
      {own + "/CurrentUser.Ini", {ana.uid(), 0644, false}},
      {in_domain + "/CurrentUser.Ini", {ana.uid(), 0644, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(OwnerOf(c.path), c.owner) << c.path;
  EXPECT_EQ(ReadFile(own + "/CurrentUser.Ini"), "[1001]\nMenuEx=propio\n");
  EXPECT_EQ(ReadFile(in_domain + "/CurrentUser.Ini"), "[1001]\nMenuEx=con dominio\n");
  // The settings of a bare name and of the machine's domain are both hers.
  EXPECT_THAT(SettingsOf(ana), HasSubstr("MenuEx=propio\r\n"));
}

// "ANA" as the gateway sends it names Usuarios/ANA; a domain part is taken
// only when it is this machine's; nothing is made for a refused name.
TEST_F(UserFoldersTest, NamesOfOtherDomainsAreRefused) {
  ScopedEnv domain("ORVEX_DOMAIN", "ESTE");
  struct Case {
    std::string user;
    bool accepted;
    std::string folder;
  } cases[] = {
      {"ANA", true, "ANA"},
      {"este\\ANA", true, "este/ANA"},
      {"ESTE\\ANA", true, "ESTE/ANA"},
      {"OTRO\\ANA", false, "OTRO"},
      {"ATK2\\ANA", false, "ATK2"},
      {"ESTE\\X\\ANA", false, "X"},
      {"\\ANA", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TOvSysInfo::SetClientCurrentUser("1001", c.user, "A=1\r\n"), c.accepted) << c.user;
    if (!c.folder.empty()) {
      EXPECT_EQ(fs::exists(Users() + "/" + c.folder + "/CurrentUser.Ini"), c.accepted) << c.user;
    }
  }
  EXPECT_EQ(
      TOvSysInfo::GetClient("1001", "OTRO\\ANA", 3),
      "SysInfoException=Error en llave 1001. GetClient, con el detalle : (El dominio OTRO del "
      "usuario OTRO\\ANA no es el de este equipo)\r\n");
  EXPECT_FALSE(fs::exists(Users() + "/OTRO"));
}

// User B makes the victim's folder first (in a "Usuarios" left writable by
// all by an earlier version) and feeds it settings: the folder is refused
// with a log line naming both owners, moved aside and made anew for the
// victim, whose call succeeds with her own defaults.
TEST_F(UserFoldersTest, UserFolderSquattedByAnotherUserIsMovedAsideAndMadeAnew) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser ana("ana"), bea("bea");
  ASSERT_TRUE(ana.ok() && bea.ok());
  ASSERT_TRUE(fs::create_directories(Users()));
  chmod(Installation().c_str(), 01777);
  chmod(Users().c_str(), 01777);
  const std::string victim = Users() + "/" + Upper(ana);
  ASSERT_EQ(bea.RunAs([&] {
    if (mkdir(victim.c_str(), 0777) != 0) return 1;
    WriteFile(victim + "/CurrentUser.Ini", "[1001]\nDefaultDestination=Trampa.Exporta\n");
    return chmod(victim.c_str(), 0777) == 0 ? 0 : 2;
  }),
            0);

  const std::string answer = SettingsOf(ana);
  EXPECT_THAT(answer, HasSubstr("DefaultDestination=Ov_CrRpt85.CrRpt85\r\n"));
  EXPECT_THAT(answer, Not(HasSubstr("Trampa")));
  EXPECT_EQ(OwnerOf(victim), (Owner{ana.uid(), 0700, true}));
  EXPECT_EQ(OwnerOf(Users()), (Owner{0, 0755, true}));
  EXPECT_EQ(OwnerOf(victim + "/CurrentUser.Ini").uid, ana.uid());
  std::vector<std::string> aside = EntriesStartingWith(Users(), Upper(ana) + ".ajena-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(Users() + "/" + aside[0] + "/CurrentUser.Ini"),
            "[1001]\nDefaultDestination=Trampa.Exporta\n");
  EXPECT_THAT(Log(),
              HasSubstr("TOvSysInfo: se rechaza la carpeta " + victim + " de uid " +
                        std::to_string(bea.uid()) + " (" + bea.login() +
                        "), debe ser una carpeta de uid " + std::to_string(ana.uid()) + " (" +
                        ana.login() + "); se aparta como " + aside[0] + " y se crea de nuevo"));
  // B can no longer add anything beside it.
  EXPECT_NE(bea.RunAs([&] { return mkdir((Users() + "/OTRA").c_str(), 0777) == 0 ? 0 : 1; }), 0);
}

// B takes the installation's folder and its working folder first, or puts a
// link to a folder of theirs in its place: both are replaced by the
// service's own, and nothing of the victim's lands in B's folder.
TEST_F(UserFoldersTest, InstallationFolderSquattedOrLinkedIsReplaced) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser ana("ana"), bea("bea");
  ASSERT_TRUE(ana.ok() && bea.ok());
  const std::string trap = Root() + "/trampa";
  fs::create_directories(trap);
  chown(trap.c_str(), bea.uid(), bea.gid());
  struct Case {
    const char* what;
    std::function<int()> squat;
  } cases[] = {
      {"carpetas de B",
       [&] {
         return mkdir(Installation().c_str(), 0777) == 0 &&
                        mkdir((Installation() + "/Wrk").c_str(), 0777) == 0 &&
                        mkdir(Users().c_str(), 0777) == 0
                    ? 0
                    : 1;
       }},
      {"enlace", [&] { return symlink(trap.c_str(), Installation().c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Installation());
    ASSERT_EQ(bea.RunAs(c.squat), 0);
    EXPECT_TRUE(SaveFor(ana, "MenuEx=propio\r\n"));
    std::vector<std::string> lines = Lines(TOvSysInfo::GetClient("1001", "", 0));
    EXPECT_EQ(lines.back(), "WorkingDir=" + Installation() + "/Wrk/");
    EXPECT_EQ(OwnerOf(Installation()), (Owner{0, 01777, true}));
    EXPECT_EQ(OwnerOf(Installation() + "/Wrk"), (Owner{0, 01777, true}));
    EXPECT_EQ(OwnerOf(Users()), (Owner{0, 0755, true}));
    EXPECT_EQ(ReadFile(Users() + "/" + Upper(ana) + "/CurrentUser.Ini"), "[1001]\nMenuEx=propio\n");
    EXPECT_EQ(EntriesStartingWith(DataFolder(), "1001.ajena-" + std::to_string(bea.uid())).size(),
              1u);
    EXPECT_THAT(Log(), HasSubstr("TOvSysInfo: se rechaza la carpeta " + Installation() +
                                 " de uid " + std::to_string(bea.uid())));
    for (const auto& aside : EntriesStartingWith(DataFolder(), "1001.ajena-")) {
      fs::remove_all(DataFolder() + aside);
    }
  }
  EXPECT_TRUE(fs::is_empty(trap));
}

// While the store makes the victim's folders again and again, B keeps
// putting links to a folder of theirs wherever a level is missing and
// swapping levels it owns for links: no save ever lands outside, and every
// save that succeeds lands in the victim's own folder.
TEST_F(UserFoldersTest, LevelsSwappedForLinksDuringTheWorkLeadNowhere) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser ana("ana"), bea("bea");
  ASSERT_TRUE(ana.ok() && bea.ok());
  const std::string trap = Root() + "/trampa";
  fs::create_directories(trap);
  chown(trap.c_str(), bea.uid(), bea.gid());
  const std::string stop = Root() + "/alto";
  const std::vector<std::string> levels = {Installation(), Installation() + "/Wrk", Users(),
                                           Users() + "/" + Upper(ana)};
  pid_t racer = fork();
  if (racer == 0) {
    _exit(bea.RunAs([&] {
      const std::string mine = Root() + "/trampa/propia";
      while (access(stop.c_str(), F_OK) != 0) {
        for (const std::string& level : levels) {
          symlink(trap.c_str(), level.c_str());
          // A level of B's own, made where one was missing, swapped for a link.
          if (mkdir(level.c_str(), 0777) == 0 || rename(level.c_str(), mine.c_str()) == 0) {
            rename(mine.c_str(), (mine + "2").c_str());
            symlink(trap.c_str(), level.c_str());
          }
        }
      }
      return 0;
    }));
  }
  int saved = 0;
  for (int round = 0; round < 40; ++round) {
    if (SaveFor(ana, "MenuEx=" + std::to_string(round) + "\r\n")) {
      ++saved;
      EXPECT_EQ(ReadFile(Users() + "/" + Upper(ana) + "/CurrentUser.Ini"),
                "[1001]\nMenuEx=" + std::to_string(round) + "\n");
    }
    std::error_code ec;  // the racer's links come and go meanwhile
    fs::remove_all(Installation(), ec);
  }
  WriteFile(stop, "");
  waitpid(racer, nullptr, 0);
  EXPECT_GT(saved, 0);
  EXPECT_THAT(Log(), HasSubstr("TOvSysInfo: se rechaza la carpeta ")) << "the racer got in";
  for (const auto& entry : fs::recursive_directory_iterator(trap)) {
    EXPECT_NE(entry.path().filename(), "CurrentUser.Ini") << entry.path();
  }
}

// The file work runs as the victim: a file in her folder that she may not
// read (here one of root's) is not read for her by the service.
TEST_F(UserFoldersTest, TheKernelRefusesWhatTheUserCouldNotDo) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser ana("ana");
  ASSERT_TRUE(ana.ok());
  ASSERT_TRUE(SaveFor(ana, "MenuEx=propio\r\n"));
  const std::string file = Users() + "/" + Upper(ana) + "/CurrentUser.Ini";
  fs::remove(file);
  WriteFile(file, "[1001]\nSecreto=de root\n");
  chmod(file.c_str(), 0600);
  EXPECT_THAT(SettingsOf(ana), HasSubstr("Permission denied"));
  EXPECT_THAT(SettingsOf(ana), Not(HasSubstr("de root")));
  // An administrator acting for her works as her too.
  EXPECT_THAT(TOvSysInfo::GetClient("1001", Upper(ana), 3), Not(HasSubstr("de root")));
  EXPECT_FALSE(TOvSysInfo::SetClientCurrentUser("1001", Upper(ana), "MenuEx=x\r\n"));
  EXPECT_EQ(ReadFile(file), "[1001]\nSecreto=de root\n");
}

// Without openat2 the work is refused, never done by path.
TEST_F(UserFoldersTest, KernelWithoutOpenat2RefusesTheWork) {
  pid_t child = fork();
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    const bool saved = TOvSysInfo::SetClientCurrentUser("1001", "ANA", "A=1\r\n");
    const std::string read = TOvSysInfo::GetClient("1001", "ANA", 3);
    _exit(!saved && read.find("El núcleo no ofrece openat2") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(Users() + "/ANA/CurrentUser.Ini"));
}

}  // namespace
}  // namespace orvex::test
