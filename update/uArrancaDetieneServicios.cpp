#include "update/uArrancaDetieneServicios.h"

#include <atomic>
#include <thread>

#include "common/uOvWriteToLog.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

constexpr const char* kCaptionStopping = "Deteniendo servicios...";
constexpr const char* kCaptionStarting = "Iniciando servicios...";
constexpr const char* kClass = "TArrancaDetieneServiciosViaSysInfo.";

std::atomic<int64_t> poll_interval_for_tests{0};

std::chrono::milliseconds PollInterval() {
  int64_t ms = poll_interval_for_tests.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : TArrancaDetieneServiciosViaSysInfo::kPollInterval;
}

// Stops the window's animation on every path out of an operation.
class AnimationScope {
 public:
  explicit AnimationScope(TInterruptionView& window) : window_(window) { window_.StartAnimation(); }
  ~AnimationScope() { window_.StopAnimation(); }

 private:
  TInterruptionView& window_;
};

}  // namespace

void TArrancaDetieneServiciosViaSysInfo::SetPollIntervalForTests(
    std::chrono::milliseconds interval) {
  poll_interval_for_tests = interval.count();
}

bool TArrancaDetieneServiciosViaSysInfo::DesactivarEjecucionDeServicios(TInterruptionView& window) {
  const std::string where = std::string(kClass) + "DesactivarEjecucionDeServicios";
  window.SetCaption(kCaptionStopping);
  LogFile().Write(ltAudit, where + ". Muestra el form");
  window.Show();
  window.ProcessMessages();
  AnimationScope animation(window);
  LogFile().Write(ltAudit, where + ". TOvSysInfoGateWay.InterrupServices");
  window.Show();
  return PararServicios(&window);
}

bool TArrancaDetieneServiciosViaSysInfo::PararServicios(TInterruptionView* window) {
  const std::string where = std::string(kClass) + "PararServicios";
  LogFile().Write(ltStart, where);
  TOvSysInfoGateWay::InterruptServices();
  bool result = false;
  bool cancelled = false;
  int count = 0;
  while (!result && !cancelled && count < kMaxPolls) {
    LogFile().Write(ltAudit, where + ". (while)");
    cancelled = window == nullptr || window->CancelRequested();
    if (!cancelled) {
      LogFile().Write(ltAudit,
                      std::string(kClass) +
                          "DesactivarEjecucionDeServicios. TOvSysInfoGateWay.ServicesInterruped");
      std::this_thread::sleep_for(PollInterval());
      ++count;
      result = TOvSysInfoGateWay::ServicesInterrupted();
    }
    if (window) window->ProcessMessages();
  }
  LogFile().WriteResult(ltDown, where, result);
  return result;
}

void TArrancaDetieneServiciosViaSysInfo::ActivarEjecucionDeServicios(TInterruptionView& window) {
  window.SetCaption(kCaptionStarting);
  window.Show();
  window.ProcessMessages();
  AnimationScope animation(window);
  TOvSysInfoGateWay::ReleaseServices();
  std::this_thread::sleep_for(kReleasePause);
}

void TArrancaDetieneServiciosViaSysInfo::LiberarServicios() {
  TOvSysInfoGateWay::ReleaseServices();
}

TServiciosInterrumpidos::~TServiciosInterrumpidos() {
  if (asked_ && !released_) TArrancaDetieneServiciosViaSysInfo::LiberarServicios();
}

bool TServiciosInterrumpidos::Interrumpir(TInterruptionView& window) {
  asked_ = true;
  released_ = false;
  return TArrancaDetieneServiciosViaSysInfo::DesactivarEjecucionDeServicios(window);
}

void TServiciosInterrumpidos::PedirSinVentana() {
  asked_ = true;
  released_ = false;
  TArrancaDetieneServiciosViaSysInfo::PararServicios(nullptr);
}

void TServiciosInterrumpidos::Liberar(TInterruptionView& window) {
  if (released_) return;
  released_ = true;
  TArrancaDetieneServiciosViaSysInfo::ActivarEjecucionDeServicios(window);
}

}  // namespace orvex
