// The systemd backend of the service control: every question and request is
// one run of `systemctl` with an argument vector. The command lines and the
// reading of `systemctl show` are pure functions, so they can be checked on
// machines where systemd does not run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.h"

namespace orvex {
namespace systemd {

// The unit of a service: the name with ".service" added unless it ends so.
// Validates the name.
std::string UnitName(std::string_view service);

// systemctl show of the properties ParseShow reads.
std::vector<std::string> ShowCommand(const std::string& systemctl, std::string_view service);

enum class UnitVerb { kStart, kStop, kRestart, kThaw };
// A control request. With `wait` false systemctl only queues the job
// (--no-block); thaw is always answered at once.
std::vector<std::string> ControlCommand(const std::string& systemctl, UnitVerb verb,
                                        std::string_view service, bool wait);

struct UnitStatus {
  std::string load_state;     // loaded, not-found, masked...
  std::string active_state;   // active, inactive, failed, activating...
  std::string sub_state;
  std::string freezer_state;  // running, frozen, freezing, thawing; empty on old systemd
  pid_t main_pid = 0;         // 0 when no main process runs
};

// Reads the "Name=value" lines of systemctl show; unknown names are skipped,
// a MainPID that is not a number reads as 0.
UnitStatus ParseShow(std::string_view output);
// A unit exists when systemd found it, or when it still runs without a file.
bool UnitExists(const UnitStatus& status);
// The service state of a unit: a frozen unit is paused (thawing it is the
// continue), active and reloading are running, inactive and failed stopped.
ServiceState UnitState(const UnitStatus& status);

}  // namespace systemd

class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(const ServiceControlSettings& settings);

  bool Exists(const std::string& name) override;
  ServiceState State(const std::string& name) override;
  void Restart(const std::string& name) override;
  void RestartNoWait(const std::string& name) override;
  std::optional<pid_t> MainPid(const std::string& name) override;

 protected:
  void RequestStart(const std::string& name) override;
  void RequestContinue(const std::string& name) override;
  void RequestStop(const std::string& name) override;

 private:
  systemd::UnitStatus Show(const std::string& name);
  // Show, throwing when the unit does not exist.
  systemd::UnitStatus ShowExisting(const std::string& name);
  void Control(systemd::UnitVerb verb, const std::string& name, bool wait, const std::string& action);

  ServiceControlSettings settings_;
};

}  // namespace orvex
