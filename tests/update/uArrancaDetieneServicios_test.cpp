// Interrupting the product's services from the workstation, through the real
// OvSysInfo program on loopback, and releasing them on every path.
#include "update/uArrancaDetieneServicios.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/spawn.h"
#include "sysinfo/protocol/uCtrlServices.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "sysinfo/protocol/uOvVersionMatch.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The interruption window: counts its pumps and cancels when told.
class CountingWindow : public TInterruptionView {
 public:
  explicit CountingWindow(int cancel_after_pumps = -1) : cancel_after_(cancel_after_pumps) {}
  void SetCaption(const std::string& caption) override { caption_ = caption; }
  void StartAnimation() override { ++animations_; }
  void StopAnimation() override { --animations_; }
  void ProcessMessages() override { ++pumps_; }
  bool CancelRequested() override { return cancel_after_ >= 0 && pumps_ > cancel_after_; }

  std::string caption_;
  int animations_ = 0;
  int pumps_ = 0;

 private:
  int cancel_after_;
};

class InterruptionTest : public ::testing::Test {
 protected:
  InterruptionTest() {
    TArrancaDetieneServiciosViaSysInfo::SetPollIntervalForTests(100ms);
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    fs::create_directories(root_ / "service");
    // One product service, not installed on this machine: nothing to stop.
    const fs::path registrations = TListaDeRegistraciones::DefaultDataFile();
    WriteFile(registrations, "[8.91.000 Lista 4]\nOrvNoInstalado | |\n");
    chmod(registrations.c_str(), 0644);
  }
  ~InterruptionTest() override {
    TArrancaDetieneServiciosViaSysInfo::SetPollIntervalForTests(0ms);
    TOvSysInfoStub::SetReattemptSleeper(nullptr);
  }

  void StartService() {
    service_ = std::make_unique<SysInfoDaemon>(
        "ServiceManager=runit\nRunitServiceFolder=" + (root_ / "service").string() +
        "\nRefreshServicesTime=1\n");
    ASSERT_TRUE(service_->running());
  }

  TempRoot root_;
  std::unique_ptr<SysInfoDaemon> service_;
};

TEST_F(InterruptionTest, TheServiceInterruptsAndTheGuardReleasesOnLeaving) {
  StartService();
  CountingWindow window;
  {
    TServiciosInterrumpidos services;
    // The first supervision cycle comes after the service's start delay.
    bool interrupted = false;
    for (int attempt = 0; attempt < 3 && !interrupted; ++attempt) {
      interrupted = services.Interrumpir(window);
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(window.caption_, "Deteniendo servicios...");
    EXPECT_EQ(window.animations_, 0);  // stopped again on the way out
    EXPECT_TRUE(TOvSysInfoGateWay::ServicesInterrupted());
  }  // left without releasing: the guard does it
  EXPECT_TRUE(Eventually([] { return !TOvSysInfoGateWay::ServicesInterrupted(); }));
}

TEST_F(InterruptionTest, AnExplicitReleaseShowsItsWindowOnce) {
  StartService();
  CountingWindow window;
  TServiciosInterrumpidos services;
  services.PedirSinVentana();  // asks once and does not wait
  EXPECT_TRUE(services.Pedida());
  services.Liberar(window);
  EXPECT_EQ(window.caption_, "Iniciando servicios...");
  EXPECT_EQ(window.animations_, 0);
  EXPECT_FALSE(TOvSysInfoGateWay::ServicesInterrupted());
}

TEST_F(InterruptionTest, CancelEndsTheWaitAfterTheCurrentPoll) {
  StartService();
  CountingWindow window(0);  // Cancel pressed during the first poll
  EXPECT_FALSE(TArrancaDetieneServiciosViaSysInfo::PararServicios(&window));
  EXPECT_EQ(window.pumps_, 2);  // the poll's pump, then the one that saw Cancel
  TArrancaDetieneServiciosViaSysInfo::LiberarServicios();
}

TEST_F(InterruptionTest, WithoutAWindowNothingIsPolled) {
  // No service runs: the request is lost, and no poll waits for an answer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TArrancaDetieneServiciosViaSysInfo::PararServicios(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(InterruptionTest, AnUnreachableServiceReadsAsNotInterruptedOnEveryPoll) {
  TArrancaDetieneServiciosViaSysInfo::SetPollIntervalForTests(1ms);
  CountingWindow window;
  EXPECT_FALSE(TArrancaDetieneServiciosViaSysInfo::DesactivarEjecucionDeServicios(window));
  EXPECT_EQ(window.pumps_, 1 + TArrancaDetieneServiciosViaSysInfo::kMaxPolls);
}

}  // namespace
}  // namespace orvex::test
