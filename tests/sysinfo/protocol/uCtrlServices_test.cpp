#include "sysinfo/protocol/uCtrlServices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_env.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

const std::string kCannotEvaluate =
    "No fue posible evaluar el estado del Servicio de Información del Sistema. \r\n"
    "Es necesario instalar y activar el servicio para que esta aplicación funcione \r\n"
    "adecuadamente.";

std::string NotRunning(const std::string& state) {
  return "El Servicio de Información del Sistema se encuentra en estado " + state +
         ". \r\nEs necesario activar el servicio para que esta aplicación funcione adecuadamente.";
}

std::string WithoutLineBreaks(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  return text;
}

// A child process that holds the exclusive flock of a file, as the service
// holds its state file, until the object goes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2], release[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      close(ready[0]);
      close(release[1]);  // so that the parent's close ends the read below
      int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
      char answer = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'x' : 'e';
      (void)!write(ready[1], &answer, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char answer = 0;
    EXPECT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'x');
    close(ready[0]);
  }
  ~LockHolder() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class CtrlServicesTest : public ::testing::Test {
 protected:
  CtrlServicesTest() {
    TOvSysInfoStub::SetReattemptSleeper([this](int seconds) { waits_.push_back(seconds); });
  }
  ~CtrlServicesTest() override { TOvSysInfoStub::SetReattemptSleeper(nullptr); }

  fs::path StateFile() const { return ServiceStateFile(); }
  void WriteState(const std::string& content) { test::WriteFile(StateFile(), content); }
  fs::path ServicesIni() const { return root_ / "var/lib/Orvex/Services.Ini"; }

  test::TempRoot root_;
  std::vector<int> waits_;
};

TEST_F(CtrlServicesTest, StateNames) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "desconocido"},           {1, "detenido"},          {2, "pendiente de inicio"},
      {3, "pendiente de detenerse"}, {4, ""},                  {5, "pendiente de continuar"},
      {6, "pendiente de pausado"},  {7, "pausado"},           {8, "desconocido"},
      {-1, "desconocido"}};
  for (const auto& [state, name] : names) EXPECT_EQ(ServiceStateName(state), name) << state;
}

TEST_F(CtrlServicesTest, AbsentOrUnlockedIsStopped) {
  EXPECT_EQ(GetServiceState(), ssStopped);
  WriteState("running");
  EXPECT_EQ(GetServiceState(), ssStopped);  // a service that died left its word behind
}

TEST_F(CtrlServicesTest, LockedFileGivesItsContent) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"running", ssRunning}, {"running\n", ssRunning}, {" paused\r\n", ssPaused},
      {"stopped", ssStopped}, {"", ssUnknown},          {"Running", ssUnknown},
      {"otra cosa", ssUnknown}};
  for (const auto& [content, state] : cases) {
    WriteState(content);
    LockHolder service(StateFile());
    EXPECT_EQ(GetServiceState(), state) << "content: " << content;
  }
}

TEST_F(CtrlServicesTest, TheCheckLeavesTheLockToItsHolder) {
  WriteState("running");
  {
    LockHolder service(StateFile());
    EXPECT_EQ(GetServiceState(), ssRunning);
  }
  // The holder let go: nobody may be left holding it, us included.
  int fd = open(StateFile().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(CtrlServicesTest, UnreadableStateThrows) {
  fs::create_directories(StateFile());  // a folder in its place
  EXPECT_THROW(GetServiceState(), ECtrlServices);
  fs::remove(StateFile());
  fs::remove(StateFile().parent_path());
  test::WriteFile(StateFile().parent_path(), "x");  // a file where its folder goes
  EXPECT_THROW(GetServiceState(), ECtrlServices);
}

// Whether GetServiceState throws ECtrlServices for the user "nobody" (a
// child process gives up root for it).
bool ThrowsForNobody() {
  passwd* nobody = getpwnam("nobody");
  if (!nobody) return false;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    try {
      GetServiceState();
      _exit(1);
    } catch (const ECtrlServices&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CtrlServicesTest, PermissionDeniedThrows) {
  WriteState("running");
  for (const fs::path& folder : {root_.path(), root_ / "run", root_ / "run/orvex"}) {
    fs::permissions(folder, fs::perms(0755));
  }
  fs::permissions(StateFile(), fs::perms::owner_read | fs::perms::owner_write);
  if (geteuid() == 0) {
    EXPECT_TRUE(ThrowsForNobody());
  } else {
    fs::permissions(StateFile(), fs::perms::none);
    EXPECT_THROW(GetServiceState(), ECtrlServices);
  }
}

TEST_F(CtrlServicesTest, RunningServicePassesTheCheckAtOnce) {
  WriteState("running");
  LockHolder service(StateFile());
  EXPECT_NO_THROW(TOvSysInfoStub::CheckService());
  EXPECT_TRUE(waits_.empty());
}

TEST_F(CtrlServicesTest, StoppedServiceIsCheckedFourTimes) {
  test::WriteFile(ServicesIni(), "[SysInfoService]\nReattemptsSleep=3\n");
  try {
    TOvSysInfoStub::CheckService();
    FAIL() << "no error";
  } catch (const ESysInfoStub& e) {
    EXPECT_EQ(e.what(), NotRunning("detenido"));
  }
  EXPECT_EQ(waits_, (std::vector<int>{3, 3, 3, 3}));
}

TEST_F(CtrlServicesTest, OtherStatesFailAtOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"paused", "pausado"},
                                                                  {"???", "desconocido"}};
  for (const auto& [content, name] : cases) {
    WriteState(content);
    LockHolder service(StateFile());
    try {
      TOvSysInfoStub::CheckService();
      ADD_FAILURE() << "no error for " << content;
    } catch (const ESysInfoStub& e) {
      EXPECT_EQ(e.what(), NotRunning(name));
    }
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(CtrlServicesTest, ServiceStartedWhileWaitingIsUsed) {
  std::optional<LockHolder> service;
  TOvSysInfoStub::SetReattemptSleeper([&](int) {
    waits_.push_back(0);
    if (waits_.size() == 2) {
      WriteState("running");
      service.emplace(StateFile());
    }
  });
  EXPECT_NO_THROW(TOvSysInfoStub::CheckService());
  EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(CtrlServicesTest, UnreadableStateFailsTheCall) {
  fs::create_directories(StateFile());
  try {
    TOvSysInfoStub::CheckService();
    FAIL() << "no error";
  } catch (const ESysInfoStub& e) {
    EXPECT_EQ(e.what(), kCannotEvaluate);
  }
  // The stub's calls answer with the text, its line breaks removed.
  EXPECT_EQ(TOvSysInfoStub::GetClients(2), "SysInfoException=" + WithoutLineBreaks(kCannotEvaluate));
  EXPECT_FALSE(TOvSysInfoStub::SetClient("1001", "A=1\r\n"));
  std::string output = "x";
  EXPECT_EQ(TOvSysInfoStub::Execute("GetClientLastVersion", "", output),
            "SysInfoException=" + WithoutLineBreaks(kCannotEvaluate));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(CtrlServicesTest, StoppedServiceFailsTheCallWithItsState) {
  test::WriteFile(ServicesIni(), "[SysInfoService]\nReattemptsSleep=0\n");
  EXPECT_EQ(TOvSysInfoStub::GetClient("1001", 0),
            "SysInfoException=" + WithoutLineBreaks(NotRunning("detenido")));
  EXPECT_FALSE(TOvSysInfoStub::ServicesInterrupted());
  EXPECT_EQ(waits_, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CtrlServicesTest, ReattemptsSleepSetting) {
  EXPECT_EQ(TOvSysInfoStub::ReattemptsSleep(), 2);
  EXPECT_FALSE(fs::exists(ServicesIni()));  // no file: the default, nothing written

  test::WriteFile(ServicesIni(), "[SysInfoService]\nPort=9097\n");
  EXPECT_EQ(TOvSysInfoStub::ReattemptsSleep(), 2);
  EXPECT_NE(test::ReadFile(ServicesIni()).find("ReattemptsSleep=2"), std::string::npos);

  const std::vector<std::pair<std::string, int>> values = {{"5", 5}, {"0", 0}, {"-3", 0}, {"abc", 2}};
  for (const auto& [text, seconds] : values) {
    test::WriteFile(ServicesIni(), "[SysInfoService]\nReattemptsSleep=" + text + "\n");
    EXPECT_EQ(TOvSysInfoStub::ReattemptsSleep(), seconds) << text;
  }
}

TEST_F(CtrlServicesTest, UserNameLeavesTheDomainOut) {
  SetEnv("ORVEX_DOMAIN", "Dominio");
  EXPECT_EQ(TOvSysInfoStub::UserName(), ToUpper(LoginName()));
  UnsetEnv("ORVEX_DOMAIN");
}

}  // namespace
}  // namespace orvex
