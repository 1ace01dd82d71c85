#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/service_control_runit.h"
#include "platform/service_control_systemd.h"
#include "platform/spawn.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Eventually;

const char kSleeper[] = "#!/bin/sh\nexec /bin/sleep 1000\n";
// Ignores TERM, so a stop stays pending until the test ends it.
const char kStubborn[] = "#!/bin/sh\ntrap '' TERM\nexec /bin/sleep 1000\n";

void WriteExecutable(const fs::path& file, const std::string& content) {
  test::WriteFile(file, content);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ServiceControlError& e) {
    return e.what();
  }
  return "(sin error)";
}

// ---------------------------------------------------------------------------
// Names

TEST(ServiceNameTest, UnsafeNamesAreRefused) {
  for (std::string good : {"OvSysInfoService", "Velmo Socket", "a.b", "x-y_z", "svc.service"}) {
    EXPECT_NO_THROW(ValidateServiceName(good)) << good;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"", "\"\""},
      {".", "\".\""},
      {"..", "\"..\""},
      {".oculto", "\".oculto\""},
      {"-x", "\"-x\""},
      {"a/b", "\"a/b\""},
      {"a..b", "\"a..b\""},
      {"a\nb", "\"a?b\""},
      {std::string("a\x7f", 2), "\"a?\""},
      {std::string(256, 'a'), "\"" + std::string(256, 'a') + "\""},
  };
  for (const auto& [name, shown] : bad) {
    EXPECT_EQ(ErrorOf([&] { ValidateServiceName(name); }), "Nombre de servicio no válido: " + shown);
  }
}

// ---------------------------------------------------------------------------
// Choice of the service manager

TEST(ServiceManagerChoiceTest, SettingsFirstThenTheMachine) {
  using K = ServiceManagerKind;
  struct Case {
    K setting;
    fs::path folder;
    bool systemd;
    std::vector<fs::path> runsvdirs;
    K kind;
    fs::path chosen_folder;
  };
  const Case cases[] = {
      {K::kAuto, "", true, {"/etc/service"}, K::kSystemd, ""},
      {K::kAuto, "/srv/sv", true, {}, K::kRunit, "/srv/sv"},
      {K::kAuto, "", false, {"/etc/service", "/home/u/sv"}, K::kRunit, "/etc/service"},
      {K::kSystemd, "/srv/sv", false, {}, K::kSystemd, ""},
      {K::kRunit, "", true, {"/etc/service"}, K::kRunit, "/etc/service"},
      {K::kRunit, "/srv/sv", true, {"/etc/service"}, K::kRunit, "/srv/sv"},
  };
  for (const Case& c : cases) {
    ServiceControlSettings settings;
    settings.manager = c.setting;
    settings.service_folder = c.folder;
    ServiceManagerChoice choice = ChooseServiceManager(settings, {c.systemd, c.runsvdirs});
    EXPECT_EQ(choice.kind, c.kind) << c.folder;
    EXPECT_EQ(choice.service_folder, c.chosen_folder) << c.folder;
  }
  EXPECT_EQ(ErrorOf([] { ChooseServiceManager({}, {}); }),
            "No se encontró un administrador de servicios (systemd o runit) en esta máquina");
  ServiceControlSettings runit;
  runit.manager = K::kRunit;
  EXPECT_EQ(ErrorOf([&] { ChooseServiceManager(runit, {}); }),
            "No se indicó la carpeta de servicios de runit");
}

TEST(ServiceManagerChoiceTest, FactoryBuildsTheChosenBackend) {
  ServiceControlSettings settings;
  settings.service_folder = "relativa/sv";
  auto control = MakeServiceControl(settings);
  auto* runit = dynamic_cast<RunitServiceControl*>(control.get());
  ASSERT_NE(runit, nullptr);
  EXPECT_EQ(runit->service_folder(), fs::current_path() / "relativa/sv");
  settings.manager = ServiceManagerKind::kSystemd;
  EXPECT_NE(dynamic_cast<SystemdServiceControl*>(MakeServiceControl(settings).get()), nullptr);
}

// ---------------------------------------------------------------------------
// systemd: command lines and the reading of systemctl show

TEST(SystemdTest, UnitNames) {
  EXPECT_EQ(systemd::UnitName("OvSysInfoService"), "OvSysInfoService.service");
  EXPECT_EQ(systemd::UnitName("ssh.service"), "ssh.service");
  EXPECT_THROW(systemd::UnitName("../x"), ServiceControlError);
}

TEST(SystemdTest, CommandLines) {
  EXPECT_EQ(systemd::ShowCommand("systemctl", "Svc"),
            (std::vector<std::string>{"systemctl", "show", "--property=LoadState",
                                      "--property=ActiveState", "--property=SubState",
                                      "--property=FreezerState", "--property=MainPID", "--",
                                      "Svc.service"}));
  using V = systemd::UnitVerb;
  struct Case {
    V verb;
    bool wait;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {V::kStart, false, {"/bin/systemctl", "--no-ask-password", "--no-block", "start", "--", "Svc.service"}},
      {V::kStop, false, {"/bin/systemctl", "--no-ask-password", "--no-block", "stop", "--", "Svc.service"}},
      {V::kRestart, true, {"/bin/systemctl", "--no-ask-password", "restart", "--", "Svc.service"}},
      {V::kRestart, false, {"/bin/systemctl", "--no-ask-password", "--no-block", "restart", "--", "Svc.service"}},
      {V::kThaw, false, {"/bin/systemctl", "--no-ask-password", "thaw", "--", "Svc.service"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemd::ControlCommand("/bin/systemctl", c.verb, "Svc", c.wait), c.args);
  }
  EXPECT_THROW(systemd::ControlCommand("systemctl", V::kStart, "-H otra", false), ServiceControlError);
}

TEST(SystemdTest, ParseShow) {
  systemd::UnitStatus s = systemd::ParseShow(
      "LoadState=loaded\r\nActiveState=active\nSubState=running\nFreezerState=running\n"
      "MainPID=4242\nOtra=cosa\nsin igual\n");
  EXPECT_EQ(s.load_state, "loaded");
  EXPECT_EQ(s.active_state, "active");
  EXPECT_EQ(s.sub_state, "running");
  EXPECT_EQ(s.freezer_state, "running");
  EXPECT_EQ(s.main_pid, 4242);
  for (const char* bad : {"MainPID=", "MainPID=-3", "MainPID=abc", "MainPID=99999999999"}) {
    EXPECT_EQ(systemd::ParseShow(bad).main_pid, 0) << bad;
  }
}

TEST(SystemdTest, StatesAndExistence) {
  struct Case {
    std::string load, active, freezer;
    bool exists;
    ServiceState state;
  };
  const Case cases[] = {
      {"loaded", "active", "running", true, ServiceState::kRunning},
      {"loaded", "reloading", "", true, ServiceState::kRunning},
      {"loaded", "inactive", "", true, ServiceState::kStopped},
      {"loaded", "failed", "", true, ServiceState::kStopped},
      {"loaded", "activating", "", true, ServiceState::kStartPending},
      {"loaded", "deactivating", "", true, ServiceState::kStopPending},
      {"loaded", "active", "frozen", true, ServiceState::kPaused},
      {"loaded", "active", "freezing", true, ServiceState::kPausePending},
      {"loaded", "active", "thawing", true, ServiceState::kContinuePending},
      {"masked", "inactive", "", true, ServiceState::kStopped},
      {"not-found", "inactive", "", false, ServiceState::kStopped},
      {"not-found", "active", "", true, ServiceState::kRunning},
      {"loaded", "maintenance", "", true, ServiceState::kUnknown},
      {"", "", "", false, ServiceState::kUnknown},
  };
  for (const Case& c : cases) {
    systemd::UnitStatus s{c.load, c.active, "", c.freezer, 0};
    EXPECT_EQ(systemd::UnitExists(s), c.exists) << c.load << "/" << c.active;
    EXPECT_EQ(systemd::UnitState(s), c.state) << c.load << "/" << c.active << "/" << c.freezer;
  }
}

// systemd does not run here: a stand-in systemctl records its arguments and
// answers show with the text the test gives, so the backend is run whole.
class SystemdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteExecutable(root_ / "bin/systemctl",
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s ' \"$a\"; done >> " +
                        (root_ / "calls").string() + "\necho >> " + (root_ / "calls").string() +
                        "\n[ \"$1\" = show ] && exec cat " + (root_ / "show").string() +
                        "\n[ -f " + (root_ / "refuse").string() + " ] && { cat " +
                        (root_ / "refuse").string() + "; exit 1; }\nexit 0\n");
    settings_.manager = ServiceManagerKind::kSystemd;
    settings_.systemctl_program = (root_ / "bin/systemctl").string();
    control_ = MakeServiceControl(settings_);
  }
  void Answer(const std::string& show) { test::WriteFile(root_ / "show", show); }
  std::string Calls() { return test::ReadFile(root_ / "calls"); }

  test::TempRoot root_;
  ServiceControlSettings settings_;
  std::unique_ptr<ServiceControl> control_;
};

const char kShow[] =
    " --property=LoadState --property=ActiveState --property=SubState --property=FreezerState "
    "--property=MainPID -- Svc.service \n";

TEST_F(SystemdBackendTest, StartAsksOnlyAStoppedUnit) {
  Answer("LoadState=loaded\nActiveState=inactive\nMainPID=0\n");
  EXPECT_TRUE(control_->Exists("Svc"));
  control_->Start("Svc");
  EXPECT_EQ(Calls(), std::string("show") + kShow + "show" + kShow +
                         "--no-ask-password --no-block start -- Svc.service \n");
  EXPECT_EQ(control_->MainPid("Svc"), std::nullopt);
  EXPECT_EQ(control_->ImagePath("Svc"), fs::path());

  test::WriteFile(root_ / "calls", "");
  Answer("LoadState=loaded\nActiveState=active\nFreezerState=frozen\nMainPID=1\n");
  control_->Start("Svc");
  control_->Stop("Svc");
  EXPECT_EQ(Calls(), std::string("show") + kShow + "--no-ask-password thaw -- Svc.service \n" +
                         "show" + kShow + "--no-ask-password --no-block stop -- Svc.service \n");
  EXPECT_EQ(control_->MainPid("Svc"), 1);
}

TEST_F(SystemdBackendTest, MissingUnitAndFailingCommand) {
  Answer("LoadState=not-found\nActiveState=inactive\n");
  EXPECT_FALSE(control_->Exists("Svc"));
  EXPECT_EQ(ErrorOf([&] { control_->State("Svc"); }), "No existe el servicio Svc");
  EXPECT_EQ(ErrorOf([&] { control_->Restart("Svc"); }), "No existe el servicio Svc");

  Answer("LoadState=loaded\nActiveState=inactive\n");
  test::WriteFile(root_ / "refuse", "Failed to start Svc.service:\n Access denied\n");
  EXPECT_EQ(ErrorOf([&] { control_->Start("Svc"); }),
            "No fue posible iniciar el servicio Svc (Failed to start Svc.service:  Access denied)");

  settings_.systemctl_program = "/no/existe/systemctl";
  auto missing = MakeServiceControl(settings_);
  EXPECT_EQ(ErrorOf([&] { missing->Exists("Svc"); }),
            "No fue posible leer el estado del servicio Svc (No fue posible ejecutar "
            "/no/existe/systemctl: No such file or directory)");
}

// ---------------------------------------------------------------------------
// runit: the reading of sv status

TEST(RunitTest, ParseSvStatus) {
  const fs::path dir = "/sv/a, paused";  // a folder name that looks like a flag
  struct Case {
    std::string line;
    ServiceState state;
  };
  const Case cases[] = {
      {"run: /sv/a, paused: (pid 12) 5s\n", ServiceState::kRunning},
      {"run: /sv/a, paused: (pid 12) 5s, normally down\n", ServiceState::kRunning},
      {"run: /sv/a, paused: (pid 12) 5s, paused\n", ServiceState::kPaused},
      {"run: /sv/a, paused: (pid 12) 5s, want down, got TERM\n", ServiceState::kStopPending},
      {"run: /sv/a, paused: (pid 12) 5s, normally down, want down\n", ServiceState::kRunning},
      {"run: /sv/a, paused: (pid 12) 5s; run: log: (pid 13) 5s, got TERM\n", ServiceState::kRunning},
      {"down: /sv/a, paused: 3s, normally up\n", ServiceState::kStopped},
      {"down: /sv/a, paused: 0s, normally up, want up\n", ServiceState::kStartPending},
      {"finish: /sv/a, paused: (pid 14) 0s\n", ServiceState::kStartPending},
      {"finish: /sv/a, paused: (pid 14) 0s, want down\n", ServiceState::kStopPending},
      {"fail: /sv/a, paused: runsv not running\n", ServiceState::kUnknown},
      {"warning: /sv/a, paused: unable to open supervise/ok: access denied\n", ServiceState::kUnknown},
      {"run: /sv/otra: (pid 12) 5s\n", ServiceState::kUnknown},
      {"", ServiceState::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(runit::ParseSvStatus(c.line, dir), c.state) << c.line;
  EXPECT_EQ(runit::SvCommand("sv", "status", "/sv/a"), (std::vector<std::string>{"sv", "status", "/sv/a"}));
  EXPECT_EQ(runit::SvCommand("/usr/bin/sv", "down", "/sv/a"),
            (std::vector<std::string>{"/usr/bin/sv", "down", "/sv/a"}));
}

// ---------------------------------------------------------------------------
// runit with a real runsvdir on a service folder of the test's own

class RunitServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "service";
    fs::create_directories(folder_);
    AddService("demo", kSleeper, false);
    AddService("idle", kSleeper, true);
    fs::create_directories(folder_ / "norun");
    ServiceControlSettings settings;
    settings.service_folder = folder_;
    control_ = MakeServiceControl(settings);
  }
  void TearDown() override {
    // runsvdir, every runsv and every service stay in its process group.
    if (runsvdir_) {
      runsvdir_->Kill(SIGKILL);
      runsvdir_->Wait(30s);
    }
  }
  void AddService(const std::string& name, const std::string& run, bool down) {
    WriteExecutable(folder_ / name / "run", run);
    if (down) test::WriteFile(folder_ / name / "down", "");
  }
  void StartSupervisor() {
    SpawnOptions quiet;
    quiet.capture_output = false;
    runsvdir_ = std::make_unique<Subprocess>(std::vector<std::string>{"runsvdir", folder_.string()}, quiet);
    for (const char* name : {"demo", "idle"}) {
      ASSERT_TRUE(Eventually([&] { return control_->State(name) != ServiceState::kUnknown; })) << name;
    }
  }
  bool Reaches(const std::string& name, ServiceState state) {
    return Eventually([&] { return control_->State(name) == state; });
  }
  std::string Sv(const std::string& command, const std::string& name) {
    return test::Run({"/usr/bin/sv", command, (folder_ / name).string()}).out;
  }

  test::TempRoot root_;
  fs::path folder_;
  std::unique_ptr<ServiceControl> control_;
  std::unique_ptr<Subprocess> runsvdir_;
};

TEST_F(RunitServicesTest, ExistsOnlyWithARunProgram) {
  EXPECT_TRUE(control_->Exists("demo"));
  EXPECT_FALSE(control_->Exists("absent"));
  EXPECT_FALSE(control_->Exists("norun"));
  EXPECT_THROW(control_->Exists("../service/demo"), ServiceControlError);
  for (auto action : std::vector<std::function<void()>>{
           [&] { control_->State("absent"); }, [&] { control_->Start("absent"); },
           [&] { control_->Stop("absent"); }, [&] { control_->Restart("absent"); },
           [&] { control_->RestartNoWait("absent"); }, [&] { control_->MainPid("absent"); }}) {
    EXPECT_EQ(ErrorOf(action), "No existe el servicio absent");
  }
}

TEST_F(RunitServicesTest, WithoutASupervisorTheStateIsUnknown) {
  EXPECT_EQ(control_->State("demo"), ServiceState::kUnknown);
  EXPECT_EQ(control_->MainPid("demo"), std::nullopt);
  EXPECT_EQ(ErrorOf([&] { control_->Start("demo"); }), "No fue posible conocer el estado del servicio demo");
  EXPECT_EQ(ErrorOf([&] { control_->Stop("demo"); }), "No fue posible conocer el estado del servicio demo");
}

TEST_F(RunitServicesTest, StartStopMainPidAndImage) {
  StartSupervisor();
  ASSERT_TRUE(Reaches("demo", ServiceState::kRunning));
  EXPECT_EQ(control_->State("idle"), ServiceState::kStopped);
  EXPECT_EQ(control_->MainPid("idle"), std::nullopt);
  EXPECT_EQ(control_->ImagePath("idle"), fs::path());

  control_->Start("idle");
  ASSERT_TRUE(Reaches("idle", ServiceState::kRunning));
  std::optional<pid_t> pid = control_->MainPid("idle");
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(Sv("status", "idle").find("(pid " + std::to_string(*pid) + ")"), std::string::npos);
  // Between runsv's fork and the run script's exec the process shows runsv,
  // then the shell, then sleep.
  EXPECT_TRUE(Eventually([&] { return control_->ImagePath("idle") == fs::canonical("/bin/sleep"); }));
  control_->Start("idle");  // already running: nothing to do
  EXPECT_EQ(control_->MainPid("idle"), pid);

  control_->Stop("idle");
  ASSERT_TRUE(Reaches("idle", ServiceState::kStopped));
  EXPECT_EQ(control_->MainPid("idle"), std::nullopt);
  control_->Stop("idle");  // already stopped: nothing to do
  EXPECT_EQ(control_->State("idle"), ServiceState::kStopped);
  EXPECT_EQ(control_->State("demo"), ServiceState::kRunning);
}

TEST_F(RunitServicesTest, RestartWaitsAndRestartNoWaitAsks) {
  StartSupervisor();
  ASSERT_TRUE(Reaches("demo", ServiceState::kRunning));
  pid_t first = control_->MainPid("demo").value();
  control_->Restart("demo");
  EXPECT_EQ(control_->State("demo"), ServiceState::kRunning);
  pid_t second = control_->MainPid("demo").value();
  EXPECT_NE(second, first);

  control_->RestartNoWait("demo");
  EXPECT_TRUE(Eventually([&] {
    auto pid = control_->MainPid("demo");
    return pid && *pid != second && control_->State("demo") == ServiceState::kRunning;
  }));

  // A stopped service is started by either restart.
  control_->RestartNoWait("idle");
  EXPECT_TRUE(Reaches("idle", ServiceState::kRunning));
}

TEST_F(RunitServicesTest, PausedServiceContinuesOnStart) {
  StartSupervisor();
  ASSERT_TRUE(Reaches("demo", ServiceState::kRunning));
  Sv("pause", "demo");
  ASSERT_TRUE(Reaches("demo", ServiceState::kPaused));
  control_->Start("demo");
  EXPECT_TRUE(Reaches("demo", ServiceState::kRunning));
  Sv("pause", "demo");
  ASSERT_TRUE(Reaches("demo", ServiceState::kPaused));
  control_->Stop("demo");
  EXPECT_TRUE(Reaches("demo", ServiceState::kStopped));
}

TEST_F(RunitServicesTest, AServiceThatIgnoresTheStopStaysStopPending) {
  AddService("stubborn", kStubborn, false);
  StartSupervisor();
  ASSERT_TRUE(Reaches("stubborn", ServiceState::kRunning));
  control_->Stop("stubborn");
  EXPECT_TRUE(Reaches("stubborn", ServiceState::kStopPending));
  EXPECT_TRUE(Eventually([&] { return control_->ImagePath("stubborn") == fs::canonical("/bin/sleep"); }));
  control_->Stop("stubborn");  // stop pending: nothing more to ask
  EXPECT_EQ(control_->State("stubborn"), ServiceState::kStopPending);
}

TEST_F(RunitServicesTest, ProbeFindsTheRunningSupervisor) {
  StartSupervisor();
  MachineServiceFacts facts = ProbeMachineServices();
  EXPECT_NE(std::find(facts.runsvdir_folders.begin(), facts.runsvdir_folders.end(), folder_),
            facts.runsvdir_folders.end());
}

TEST_F(RunitServicesTest, MissingSvProgram) {
  ServiceControlSettings settings;
  settings.service_folder = folder_;
  settings.sv_program = "/no/existe/sv";
  auto control = MakeServiceControl(settings);
  EXPECT_EQ(ErrorOf([&] { control->State("demo"); }),
            "No fue posible leer el estado del servicio demo (No fue posible ejecutar /no/existe/sv: "
            "No such file or directory)");
}

}  // namespace
}  // namespace orvex
