/*
 * Builds `systemctl` argument vectors, runs them through RunServiceCommand, and turns the output
 * of `systemctl show` into a UnitStatus and then a ServiceState. Each question first calls Show,
 * or ShowExisting, which throws when systemd knows no such unit. Every request goes through
 * Control, which picks its time-out from `wait`: a blocking restart may take as long as the
 * restart itself, while a queued job needs only the command time-out. The free functions in the
 * systemd namespace hold all the parsing and state rules.
 */
#include "platform/service_control_systemd.h"

#include "platform/spawn.h"
#include "platform/text.h"

namespace orvex {
namespace systemd {

// For example, "web" becomes "web.service", while "web.service" is kept as it is.
std::string UnitName(std::string_view service) {
  ValidateServiceName(service);
  std::string unit(service);
  if (!EndsWithNoCase(unit, ".service")) unit += ".service";
  return unit;
}

// The unit comes after "--", so a name that begins with '-' can never be read as a systemctl
// option.
std::vector<std::string> ShowCommand(const std::string& systemctl, std::string_view service) {
  return {systemctl,
          "show",
          "--property=LoadState",
          "--property=ActiveState",
          "--property=SubState",
          "--property=FreezerState",
          "--property=MainPID",
          "--",
          UnitName(service)};
}

std::vector<std::string> ControlCommand(const std::string& systemctl, UnitVerb verb,
                                        std::string_view service, bool wait) {
  // Example: RequestStart("web") builds {systemctl, --no-ask-password, --no-block, start, --,
  // web.service}.
  std::vector<std::string> args{systemctl, "--no-ask-password"};
  if (!wait && verb != UnitVerb::kThaw) args.push_back("--no-block");
  switch (verb) {
    case UnitVerb::kStart: args.push_back("start"); break;
    case UnitVerb::kStop: args.push_back("stop"); break;
    case UnitVerb::kRestart: args.push_back("restart"); break;
    case UnitVerb::kThaw: args.push_back("thaw"); break;
  }
  args.push_back("--");
  args.push_back(UnitName(service));
  return args;
}

UnitStatus ParseShow(std::string_view output) {
  UnitStatus status;
  for (const std::string& raw : Split(output, '\n')) {
    std::string line = TrimRight(raw);
    // The line is split at its first '=', so a value that itself holds '=' stays whole; if a name
    // repeats, its later line wins.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (name == "LoadState") status.load_state = value;
    else if (name == "ActiveState") status.active_state = value;
    else if (name == "SubState") status.sub_state = value;
    else if (name == "FreezerState") status.freezer_state = value;
    else if (name == "MainPID") {
      long long pid = 0;
      // Anything outside 1..0x7fffffff, or not a number, is stored as 0, so "MainPID=0" and a
      // garbled value read the same.
      status.main_pid = ParseInt(value, pid) && pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
    }
  }
  return status;
}

bool UnitExists(const UnitStatus& status) {
  // An empty load state means show gave no usable output, so the unit counts as missing.
  if (status.load_state.empty()) return false;
  if (status.load_state != "not-found") return true;
  // A not-found unit counts only while it is still active in some way: "not-found" with "inactive"
  // gives false, with "active" gives true.
  return !status.active_state.empty() && status.active_state != "inactive";
}

ServiceState UnitState(const UnitStatus& status) {
  const std::string& active = status.active_state;
  if (active == "inactive" || active == "failed") return ServiceState::kStopped;
  if (active == "activating") return ServiceState::kStartPending;
  if (active == "deactivating") return ServiceState::kStopPending;
  // The freezer state matters only for these active states; a frozen unit reads as paused rather
  // than running.
  if (active == "active" || active == "reloading" || active == "refreshing") {
    if (status.freezer_state == "frozen") return ServiceState::kPaused;
    if (status.freezer_state == "freezing") return ServiceState::kPausePending;
    if (status.freezer_state == "thawing") return ServiceState::kContinuePending;
    return ServiceState::kRunning;
  }
  // Any other active state, such as an empty one, is unknown.
  return ServiceState::kUnknown;
}

}  // namespace systemd

SystemdServiceControl::SystemdServiceControl(const ServiceControlSettings& settings)
    : settings_(settings) {}

systemd::UnitStatus SystemdServiceControl::Show(const std::string& name) {
  ProgramResult result = RunServiceCommand(systemd::ShowCommand(settings_.systemctl_program, name),
                                           settings_.command_timeout, "leer el estado del", name, true);
  return systemd::ParseShow(result.out);
}

systemd::UnitStatus SystemdServiceControl::ShowExisting(const std::string& name) {
  systemd::UnitStatus status = Show(name);
  if (!systemd::UnitExists(status)) throw ServiceControlError("No existe el servicio " + name);
  return status;
}

void SystemdServiceControl::Control(systemd::UnitVerb verb, const std::string& name, bool wait,
                                    const std::string& action) {
  // With `wait`, systemctl blocks until the restart job is done, so the longer restart time-out
  // applies.
  RunServiceCommand(systemd::ControlCommand(settings_.systemctl_program, verb, name, wait),
                    wait ? settings_.restart_timeout : settings_.command_timeout, action, name, true);
}

bool SystemdServiceControl::Exists(const std::string& name) {
  ValidateServiceName(name);
  return systemd::UnitExists(Show(name));
}

ServiceState SystemdServiceControl::State(const std::string& name) {
  ValidateServiceName(name);
  return systemd::UnitState(ShowExisting(name));
}

std::optional<pid_t> SystemdServiceControl::MainPid(const std::string& name) {
  ValidateServiceName(name);
  systemd::UnitStatus status = ShowExisting(name);
  if (status.main_pid <= 0) return std::nullopt;
  return status.main_pid;
}

void SystemdServiceControl::Restart(const std::string& name) {
  ValidateServiceName(name);
  // The existence check throws ServiceControlError for a missing unit before any restart is
  // issued.
  ShowExisting(name);
  Control(systemd::UnitVerb::kRestart, name, true, "reiniciar el");
}

void SystemdServiceControl::RestartNoWait(const std::string& name) {
  ValidateServiceName(name);
  ShowExisting(name);
  Control(systemd::UnitVerb::kRestart, name, false, "reiniciar el");
}

// Unlike Restart, the request methods do no existence check of their own.
void SystemdServiceControl::RequestStart(const std::string& name) {
  Control(systemd::UnitVerb::kStart, name, false, "iniciar el");
}

void SystemdServiceControl::RequestContinue(const std::string& name) {
  Control(systemd::UnitVerb::kThaw, name, false, "continuar el");
}

void SystemdServiceControl::RequestStop(const std::string& name) {
  Control(systemd::UnitVerb::kStop, name, false, "detener el");
}

}  // namespace orvex
