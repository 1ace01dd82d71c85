#include "platform/process_env.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_root.h"

extern char** environ;

namespace orvex {
namespace {
namespace fs = std::filesystem;

// A child that sleeps until the test ends it, started with an argument vector.
class Child {
 public:
  explicit Child(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST(ProcessEnvTest, OwnUserHostAndProgram) {
  EXPECT_EQ(CurrentUid(), ::getuid());
  EXPECT_EQ(EffectiveUid(), ::geteuid());
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(LoginName(), pw->pw_name);
  EXPECT_EQ(UidOfLogin(LoginName()), ::geteuid());
  EXPECT_EQ(UidOfLogin("no-existe-este-usuario"), std::nullopt);
  EXPECT_EQ(LoginNameOfUid(3999999), "3999999");

  std::string host = ShortHostName();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('.'), std::string::npos);

  EXPECT_TRUE(ProgramPath().is_absolute());
  EXPECT_TRUE(fs::exists(ProgramPath()));
  EXPECT_EQ(ProgramFileName(), "platform_process_env_test");
  EXPECT_EQ(ProgramName(), "platform_process_env_test");
}

TEST(ProcessEnvTest, Environment) {
  SetEnv("ORVEX_PRUEBA_ENV", "valor");
  EXPECT_EQ(GetEnv("ORVEX_PRUEBA_ENV"), "valor");
  SetEnv("ORVEX_PRUEBA_ENV", "");
  EXPECT_EQ(GetEnv("ORVEX_PRUEBA_ENV"), "");
  EXPECT_EQ(GetEnvOr("ORVEX_PRUEBA_ENV", "def"), "def");
  UnsetEnv("ORVEX_PRUEBA_ENV");
  EXPECT_EQ(GetEnv("ORVEX_PRUEBA_ENV"), std::nullopt);
}

TEST(ProcessEnvTest, OwnProcessIsListed) {
  bool found = false;
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(p.image_name, "platform_process_env_test");
    EXPECT_EQ(p.command_name, "platform_process_env_test");
    EXPECT_EQ(p.uid, ::getuid());
    EXPECT_EQ(p.session_id, ::getsid(0));
    EXPECT_EQ(p.login_session, OwnLoginSession());
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(ProcessOwnerLogin(::getpid()), LoginNameOfUid(::getuid()));
  EXPECT_EQ(ReadProcess(999999999), std::nullopt);
  EXPECT_EQ(ProcessOwnerLogin(999999999), std::nullopt);
}

TEST(ProcessEnvTest, ChildStartedThroughALinkWithAnOddName) {
  // The kernel's command name "a) (b" holds the parentheses that delimit it
  // in /proc/<pid>/stat; the image is the real file behind the link.
  test::TempRoot root;
  fs::path link = root / "a) (b";
  fs::create_symlink("/bin/sleep", link);
  Child child(link.string());
  std::optional<ProcessInfo> p;
  // The child may still be inside exec: wait until its image and arguments show.
  for (int i = 0; i < 1000; ++i) {
    p = ReadProcess(child.pid());
    if (p && p->image_name == "sleep" && !p->command_name.empty()) break;
    ::usleep(1000);
  }
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->image_name, "sleep");
  EXPECT_EQ(p->command_name, "a) (b");
  EXPECT_EQ(p->session_id, ::getsid(0));
  EXPECT_EQ(p->uid, ::getuid());
}

TEST(ProcessEnvTest, GroupMembership) {
  EXPECT_TRUE(IsInGroup(0, "root"));  // primary group
  EXPECT_TRUE(IsRootOrInGroup(0, "no-existe-este-grupo"));
  EXPECT_FALSE(IsInGroup(0, "no-existe-este-grupo"));
  EXPECT_FALSE(IsInGroup(3999999, "root"));
  EXPECT_FALSE(IsRootOrInGroup(3999999, "root"));

  // A supplementary membership listed in the group database, when there is one.
  ::setgrent();
  while (struct group* g = ::getgrent()) {
    if (!g->gr_mem || !g->gr_mem[0]) continue;
    std::string group = g->gr_name;
    std::optional<uid_t> member = UidOfLogin(g->gr_mem[0]);
    if (!member) continue;
    ::endgrent();
    EXPECT_TRUE(IsInGroup(*member, group)) << g->gr_mem[0] << " in " << group;
    return;
  }
  ::endgrent();
}

}  // namespace
}  // namespace orvex
