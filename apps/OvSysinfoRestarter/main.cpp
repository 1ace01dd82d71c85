// OvSysinfoRestarter: restarts the system-information service
// "OvSysInfoService" after its program file was replaced. The service starts
// it without arguments and without waiting, in a session of its own, and
// goes on answering; this program then asks the service manager for the
// restart, so that it is not ended together with the service:
//
//   systemd  a restart that does not wait (systemctl --no-block restart): the
//            job is queued before the service's cgroup, this program
//            included, is stopped
//   runit    the service's main process is ended and runsv starts it again;
//            this program is not part of it and waits for the new process
//
// The service manager comes from the service's own settings, "Services.Ini"
// of the data folder, section [SysInfoService], read through the same
// trusted-file reader as the service (a file someone else could write is
// logged and ignored):
//   ServiceManager       "systemd" or "runit"; otherwise found out from
//                        what runs on the machine
//   RunitServiceFolder   the folder of runit's service folders (selects runit)
// The service's environment, inherited, may still name them (tests):
//   ORVEX_SERVICE_MANAGER, ORVEX_RUNIT_SERVICES   as the two above
//   ORVEX_RESTARTER_DELAY_MS   how long to wait first, so that the service's
//                              answer to the call that started us reaches
//                              its caller (default 1000)
//
// What it did goes to its log. Exit status 0 when the restart was asked
// (systemd) or seen (runit), 1 otherwise.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "sysinfo/service/ServiceManager.h"

namespace orvex {
namespace {

constexpr const char* kService = "OvSysInfoService";
constexpr const char* kProgram = "OvSysinfoRestarter";
constexpr long long kDefaultDelayMs = 1000;

// Services.Ini's settings, with what the environment names over them.
ServiceControlSettings Settings() {
  ServiceControlSettings settings = ReadServiceControlSettings();
  std::string manager = ToLower(GetEnvOr("ORVEX_SERVICE_MANAGER", ""));
  if (manager == "systemd") settings.manager = ServiceManagerKind::kSystemd;
  if (manager == "runit") settings.manager = ServiceManagerKind::kRunit;
  std::string folder = GetEnvOr("ORVEX_RUNIT_SERVICES", "");
  if (!folder.empty()) settings.service_folder = folder;
  return settings;
}

std::chrono::milliseconds Delay() {
  long long ms = StrToIntDef(GetEnvOr("ORVEX_RESTARTER_DELAY_MS", ""), kDefaultDelayMs);
  if (ms < 0 || ms > 60000) ms = kDefaultDelayMs;
  return std::chrono::milliseconds(ms);
}

std::string PidText(const std::optional<pid_t>& pid) {
  return pid ? std::to_string(*pid) : std::string("ninguno");
}

void Restart(ServiceControl& control, bool systemd) {
  if (systemd) {
    LogFile().Write(ltAudit, std::string(kProgram) + ": reinicio solicitado a systemd del servicio " + kService);
    control.RestartNoWait(kService);
    return;
  }
  std::optional<pid_t> before = control.MainPid(kService);
  control.Restart(kService);
  LogFile().Write(ltAudit, std::string(kProgram) + ": servicio " + kService + " reiniciado (pid " +
                               PidText(before) + " -> " + PidText(control.MainPid(kService)) + ")");
}

int Main() {
  LogFile().Write(ltAppIn, kProgram);
  int status = 0;
  try {
    std::this_thread::sleep_for(Delay());
    ServiceControlSettings settings = Settings();
    ServiceManagerChoice choice = ChooseServiceManager(
        settings, settings.service_folder.empty() && settings.manager != ServiceManagerKind::kSystemd
                      ? ProbeMachineServices()
                      : MachineServiceFacts{});
    settings.manager = choice.kind;
    settings.service_folder = choice.service_folder;
    std::unique_ptr<ServiceControl> control = MakeServiceControl(settings);
    Restart(*control, choice.kind == ServiceManagerKind::kSystemd);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, std::string(kProgram) + ": no fue posible reiniciar el servicio " + kService,
                             e);
    status = 1;
  }
  LogFile().Write(ltAppOff, kProgram);
  return status;
}

}  // namespace
}  // namespace orvex

int main() { return orvex::Main(); }
