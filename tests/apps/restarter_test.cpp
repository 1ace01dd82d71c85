// OvSysinfoRestarter against a real runsvdir on a service folder of the
// test's own: the service's main process is replaced, and the log says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/service_control.h"
#include "platform/spawn.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Eventually;

constexpr const char* kService = "OvSysInfoService";

class RestarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "service";
    fs::path run = folder_ / kService / "run";
    test::WriteFile(run, "#!/bin/sh\nexec /bin/sleep 1000\n");
    fs::permissions(run, fs::perms(0750));
    // Every entry in the log, so that the audit lines are seen.
    test::WriteFile(root_ / "var/lib/Orvex/Log.Ini",
                    "[GLOBAL]\nDebug_Activo=1\nArchivo_Texto_Nivel=4294967295\n"
                    "Archivo_Texto_Directorio=" + (root_ / "var/lib/Orvex/Logs/").string() + "\n");
    ServiceControlSettings settings;
    settings.service_folder = folder_;
    control_ = MakeServiceControl(settings);
  }
  void TearDown() override {
    // runsvdir, every runsv and the service stay in its process group.
    if (runsvdir_) {
      runsvdir_->Kill(SIGKILL);
      runsvdir_->Wait(30s);
    }
  }
  void StartSupervisor() {
    SpawnOptions quiet;
    quiet.capture_output = false;
    runsvdir_ = std::make_unique<Subprocess>(std::vector<std::string>{"runsvdir", folder_.string()}, quiet);
  }
  test::RunResult RunRestarter(const fs::path& services) {
    return test::Run({test::BinPath("OvSysinfoRestarter")}, "",
                     {{"ORVEX_RUNIT_SERVICES", services.string()}, {"ORVEX_RESTARTER_DELAY_MS", "0"}});
  }
  std::string Log() const { return test::ReadFile(root_ / "var/lib/Orvex/Logs/OvSysinfoRestarter.log"); }

  test::TempRoot root_;
  fs::path folder_;
  std::unique_ptr<ServiceControl> control_;
  std::unique_ptr<Subprocess> runsvdir_;
};

TEST_F(RestarterTest, RestartsTheServiceUnderRunit) {
  StartSupervisor();
  std::optional<pid_t> before;
  ASSERT_TRUE(Eventually([&] {
    before = control_->MainPid(kService);
    return before && control_->State(kService) == ServiceState::kRunning;
  }));

  test::RunResult result = RunRestarter(folder_);
  EXPECT_EQ(result.status, 0) << result.err;
  std::optional<pid_t> after = control_->MainPid(kService);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  EXPECT_EQ(control_->State(kService), ServiceState::kRunning);
  EXPECT_NE(Log().find("OvSysinfoRestarter: servicio OvSysInfoService reiniciado (pid " + std::to_string(*before) +
                       " -> " + std::to_string(*after) + ")"),
            std::string::npos)
      << Log();
}

TEST_F(RestarterTest, AMissingServiceIsLoggedAndFails) {
  fs::create_directories(root_ / "empty");
  test::RunResult result = RunRestarter(root_ / "empty");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(Log().find("OvSysinfoRestarter: no fue posible reiniciar el servicio OvSysInfoService"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("No existe el servicio OvSysInfoService"), std::string::npos) << Log();
}

// The runit folder is named only in Services.Ini, as the installation writes
// it; the supervised program is the real OvSysInfo.
TEST_F(RestarterTest, FindsTheRunitFolderInServicesIni) {
  const fs::path run = folder_ / kService / "run";
  test::WriteFile(run, "#!/bin/sh\nexec env ORVEX_ROOT=" + root_.path().string() + " " +
                           test::BinPath("OvSysInfo") + "\n");
  fs::permissions(run, fs::perms(0750));
  const fs::path ini = root_ / "var/lib/Orvex/Services.Ini";
  test::WriteFile(ini, "[SysInfoService]\nPort=" + std::to_string(test::FreeLoopbackPort()) +
                           "\nServiceManager=runit\nRunitServiceFolder=" + folder_.string() + "\n");
  fs::permissions(ini, fs::perms(0644));
  StartSupervisor();
  std::optional<pid_t> before;
  ASSERT_TRUE(Eventually([&] {
    before = control_->MainPid(kService);
    return before && control_->State(kService) == ServiceState::kRunning;
  }));

  test::RunResult result = test::Run({test::BinPath("OvSysinfoRestarter")}, "",
                                     {{"ORVEX_RESTARTER_DELAY_MS", "0"}});
  EXPECT_EQ(result.status, 0) << result.err << Log();
  std::optional<pid_t> after = control_->MainPid(kService);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  EXPECT_TRUE(Eventually([&] { return test::ReadFile(root_ / "run/orvex/OvSysInfo.state").starts_with("running"); }));

}

}  // namespace
}  // namespace orvex
