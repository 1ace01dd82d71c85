#include "platform/service_control.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/process_env.h"
#include "platform/service_control_runit.h"
#include "platform/service_control_systemd.h"
#include "platform/spawn.h"
#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The name as it may appear in an error text: control characters as "?".
std::string Printable(std::string_view name) {
  std::string shown(name);
  std::replace_if(shown.begin(), shown.end(), IsControl, '?');
  return shown;
}

// The arguments a process was started with (/proc/<pid>/cmdline).
std::vector<std::string> CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The folder a runsvdir watches: its first argument that is not an option,
// resolved against its working folder when relative.
std::optional<fs::path> RunsvdirFolder(pid_t pid) {
  std::vector<std::string> args = CommandLineOf(pid);
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] == '-') continue;
    fs::path folder = args[i];
    if (folder.is_absolute()) return folder;
    std::error_code ec;
    fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec) return std::nullopt;
    return cwd / folder;
  }
  return std::nullopt;
}

}  // namespace

void ValidateServiceName(std::string_view name) {
  bool bad = name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-' ||
             name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
             std::any_of(name.begin(), name.end(), IsControl);
  if (bad) throw ServiceControlError("Nombre de servicio no válido: \"" + Printable(name) + "\"");
}

void ServiceControl::Start(const std::string& name) {
  switch (State(name)) {
    case ServiceState::kStopped:
    case ServiceState::kStopPending:
      RequestStart(name);
      return;
    case ServiceState::kPausePending:
    case ServiceState::kPaused:
      RequestContinue(name);
      return;
    case ServiceState::kUnknown:
      throw ServiceControlError("No fue posible conocer el estado del servicio " + name);
    default:
      return;
  }
}

void ServiceControl::Stop(const std::string& name) {
  switch (State(name)) {
    case ServiceState::kStartPending:
    case ServiceState::kRunning:
    case ServiceState::kContinuePending:
    case ServiceState::kPausePending:
    case ServiceState::kPaused:
      RequestStop(name);
      return;
    case ServiceState::kUnknown:
      throw ServiceControlError("No fue posible conocer el estado del servicio " + name);
    default:
      return;
  }
}

fs::path ServiceControl::ImagePath(const std::string& name) {
  std::optional<pid_t> pid = MainPid(name);
  if (!pid) return {};
  return ProgramOfProcess(*pid);
}

MachineServiceFacts ProbeMachineServices() {
  MachineServiceFacts facts;
  std::error_code ec;
  facts.systemd_running = fs::is_directory("/run/systemd/system", ec);
  std::vector<ProcessInfo> runsvdirs;
  for (const ProcessInfo& p : ListProcesses()) {
    if (p.image_name == "runsvdir") runsvdirs.push_back(p);
  }
  // The machine's own supervisor (root's) comes before any user's.
  std::stable_sort(runsvdirs.begin(), runsvdirs.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) { return a.uid == 0 && b.uid != 0; });
  for (const ProcessInfo& p : runsvdirs) {
    if (auto folder = RunsvdirFolder(p.pid)) facts.runsvdir_folders.push_back(*folder);
  }
  return facts;
}

ServiceManagerChoice ChooseServiceManager(const ServiceControlSettings& settings,
                                          const MachineServiceFacts& facts) {
  auto runit_on = [&](fs::path folder) {
    return ServiceManagerChoice{ServiceManagerKind::kRunit, std::move(folder)};
  };
  switch (settings.manager) {
    case ServiceManagerKind::kSystemd:
      return {ServiceManagerKind::kSystemd, {}};
    case ServiceManagerKind::kRunit:
      if (!settings.service_folder.empty()) return runit_on(settings.service_folder);
      if (!facts.runsvdir_folders.empty()) return runit_on(facts.runsvdir_folders.front());
      throw ServiceControlError("No se indicó la carpeta de servicios de runit");
    case ServiceManagerKind::kAuto:
      break;
  }
  if (!settings.service_folder.empty()) return runit_on(settings.service_folder);
  if (facts.systemd_running) return {ServiceManagerKind::kSystemd, {}};
  if (!facts.runsvdir_folders.empty()) return runit_on(facts.runsvdir_folders.front());
  throw ServiceControlError(
      "No se encontró un administrador de servicios (systemd o runit) en esta máquina");
}

std::unique_ptr<ServiceControl> MakeServiceControl(const ServiceControlSettings& settings) {
  MachineServiceFacts facts;
  bool needs_facts = settings.service_folder.empty() && settings.manager != ServiceManagerKind::kSystemd;
  if (needs_facts) facts = ProbeMachineServices();
  ServiceManagerChoice choice = ChooseServiceManager(settings, facts);
  if (choice.kind == ServiceManagerKind::kSystemd) {
    return std::make_unique<SystemdServiceControl>(settings);
  }
  return std::make_unique<RunitServiceControl>(choice.service_folder, settings);
}

fs::path ProgramOfProcess(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) {
    throw ServiceControlError("No fue posible leer el programa del proceso " + std::to_string(pid) +
                              " (" + ec.message() + ")");
  }
  std::string text = exe.string();
  const std::string mark = " (deleted)";
  if (text.size() > mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0) {
    text.resize(text.size() - mark.size());
  }
  return text;
}

std::string CommandDetail(std::string_view output) {
  std::string detail = Trim(output);
  std::replace_if(detail.begin(), detail.end(), IsControl, ' ');
  if (detail.size() > 300) detail = detail.substr(0, 300) + "...";
  return detail;
}

ProgramResult RunServiceCommand(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                const std::string& action, const std::string& name, bool check_status) {
  ProgramResult result;
  try {
    result = RunProgram(args, timeout);
  } catch (const SpawnError& e) {
    throw ServiceControlError("No fue posible " + action + " servicio " + name + " (" + e.what() + ")");
  }
  if (result.timed_out) {
    throw ServiceControlError("Tiempo de espera agotado al " + action + " servicio " + name);
  }
  if (check_status && result.status != 0) {
    throw ServiceControlError("No fue posible " + action + " servicio " + name + " (" +
                              CommandDetail(result.err + result.out) + ")");
  }
  return result;
}

}  // namespace orvex
