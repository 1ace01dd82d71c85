#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SpawnTest, CapturesOutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    bool has_err;
  };
  const Case cases[] = {
      {{"echo", "uno", "dos tres"}, 0, "uno dos tres\n", false},
      {{"/bin/false"}, 1, "", false},
      {{"ls", "/no/existe/esta/carpeta"}, 2, "", true},
  };
  for (const Case& c : cases) {
    ProgramResult r = RunProgram(c.argv, 30s);
    EXPECT_FALSE(r.timed_out) << c.argv[0];
    EXPECT_EQ(r.status, c.status) << c.argv[0];
    EXPECT_EQ(r.out, c.out) << c.argv[0];
    EXPECT_EQ(!r.err.empty(), c.has_err) << c.argv[0];
  }
}

TEST(SpawnTest, OutputIsBoundedAndTheProgramStillEnds) {
  ProgramResult r = RunProgram({"head", "-c", "3000000", "/dev/zero"}, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), Subprocess::kMaxOutput);
  ProgramResult small = RunProgram({"head", "-c", "300000", "/dev/zero"}, 60s);
  EXPECT_EQ(small.out.size(), 300000u);
}

TEST(SpawnTest, MissingProgramIsAnError) {
  try {
    RunProgram({"/no/existe/programa"}, 30s);
    FAIL() << "no error";
  } catch (const SpawnError& e) {
    EXPECT_EQ(std::string(e.what()), "No fue posible ejecutar /no/existe/programa: No such file or directory");
  }
  EXPECT_THROW(RunProgram({}, 30s), SpawnError);
}

TEST(SpawnTest, EnvironmentAndWorkingFolder) {
  test::TempRoot root;
  fs::create_directories(root / "trabajo");
  SpawnOptions options;
  options.env = {{"ORVEX_SPAWN_PRUEBA", "valor con blancos"}, {"HOME", "/otra/casa"}};
  options.working_dir = root / "trabajo";
  ProgramResult env = RunProgram({"env"}, 30s, options);
  std::vector<std::string> lines = Split(env.out, '\n');
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ORVEX_SPAWN_PRUEBA=valor con blancos"), lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "HOME=/otra/casa"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("HOME=", 0) == 0; }), 1);
  ProgramResult pwd = RunProgram({"/bin/pwd", "-P"}, 30s, options);
  EXPECT_EQ(pwd.out, fs::canonical(root / "trabajo").string() + "\n");
}

TEST(SpawnTest, NoDescriptorOfOursIsInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  ProgramResult r = RunProgram({"ls", "/proc/self/fd"}, 30s);
  ::close(57);
  std::vector<std::string> fds = Split(r.out, '\n');
  EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end());
}

TEST(SpawnTest, TimeOutKillsTheProgram) {
  ProgramResult r = RunProgram({"sleep", "60"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
}

TEST(SpawnTest, KillReachesTheGroupAndSignalsStartAtTheirDefault) {
  // A signal this process ignores is not ignored by the child.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  SpawnOptions quiet;
  quiet.capture_output = false;
  Subprocess child({"sleep", "60"}, quiet);
  ::sigaction(SIGTERM, &previous, nullptr);
  EXPECT_FALSE(child.Wait(0ms));
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  child.Kill(SIGTERM);
  ASSERT_TRUE(child.Wait(30s));
  EXPECT_EQ(child.status(), 128 + SIGTERM);
}

TEST(SpawnTest, DestructorEndsARunningChild) {
  pid_t pid = 0;
  {
    Subprocess child({"sleep", "60"});
    pid = child.pid();
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace orvex
