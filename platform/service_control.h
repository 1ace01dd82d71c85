// Control of the machine's services (the stand-in for the service control
// manager): whether a service exists, its state, start, stop, restart, and
// the program its main process runs. Two service managers are served:
// systemd, through `systemctl`, and runit, through `sv` on a folder of
// service folders. Which one is used is a setting, or, when unset, found out
// from what runs on the machine.
//
// A service name is checked before it becomes a path or an argument: it may
// not be empty, start with "." or "-", hold "/", ".." or control characters.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"

namespace orvex {

// The states keep the numbers the product's programs exchange.
enum class ServiceState : int {
  kUnknown = 0,
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Every failure of this module: a bad name, a missing service, a command that
// failed or did not answer in time. The message is a Spanish text for the log.
class ServiceControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ServiceManagerKind { kAuto, kSystemd, kRunit };

struct ServiceControlSettings {
  ServiceManagerKind manager = ServiceManagerKind::kAuto;
  // runit: the folder that holds one folder per service (what runsvdir
  // watches). Given while `manager` is kAuto, it selects runit.
  std::filesystem::path service_folder;
  // The programs run; a bare name is looked up on PATH.
  std::string sv_program = "sv";
  std::string systemctl_program = "systemctl";
  // How long one status query or control request may take.
  std::chrono::milliseconds command_timeout{10000};
  // How long Restart waits for the service to run again.
  std::chrono::milliseconds restart_timeout{60000};
};

// Throws ServiceControlError ("Nombre de servicio no válido: ...") unless
// `name` is a name that can safely become a path component or an argument.
void ValidateServiceName(std::string_view name);

// The service manager of one machine. Every operation validates the name
// first. Start and Stop only ask: they return once the request is made, and
// callers poll State() to follow it, as the product's supervision does.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // Whether the service is installed (known to the service manager).
  virtual bool Exists(const std::string& name) = 0;
  // The service's state; kUnknown when its manager does not answer for it
  // (a runit folder no supervisor watches). Throws for a missing service.
  virtual ServiceState State(const std::string& name) = 0;

  // Stopped or stop pending: starts it; pause pending or paused: lets it
  // continue; running, start or continue pending: nothing to do. Throws for
  // a missing service, an unknown state or a failed request.
  void Start(const std::string& name);
  // Start pending, running, continue pending, pause pending or paused: asks
  // it to stop; stopped or stop pending: nothing to do. Throws as Start.
  void Stop(const std::string& name);
  // Stops and starts the service and waits until it runs again (at most the
  // restart time-out). Throws when it does not.
  virtual void Restart(const std::string& name) = 0;
  // Asks for a restart and returns at once; the service manager carries it
  // out even when the caller is the service itself and ends meanwhile.
  virtual void RestartNoWait(const std::string& name) = 0;

  // The pid of the service's main process; nullopt when it has none running.
  virtual std::optional<pid_t> MainPid(const std::string& name) = 0;
  // The program file of the main process; empty when none runs. Throws when
  // the process's program cannot be read (another user's process).
  std::filesystem::path ImagePath(const std::string& name);

 protected:
  virtual void RequestStart(const std::string& name) = 0;
  virtual void RequestContinue(const std::string& name) = 0;
  virtual void RequestStop(const std::string& name) = 0;
};

// What runs on this machine, for the choice of the service manager.
struct MachineServiceFacts {
  bool systemd_running = false;                          // /run/systemd/system exists
  std::vector<std::filesystem::path> runsvdir_folders;   // folders watched by running runsvdirs
};
MachineServiceFacts ProbeMachineServices();

struct ServiceManagerChoice {
  ServiceManagerKind kind = ServiceManagerKind::kAuto;
  std::filesystem::path service_folder;  // runit only
};

// The manager the settings name; when they leave it to the machine: runit
// when a service folder is given, systemd when it runs, runit on the folder
// of a running runsvdir. Throws ServiceControlError when nothing fits.
ServiceManagerChoice ChooseServiceManager(const ServiceControlSettings& settings,
                                          const MachineServiceFacts& facts);

// The service control of this machine by the settings (probing the machine
// when they leave the manager open).
std::unique_ptr<ServiceControl> MakeServiceControl(const ServiceControlSettings& settings = {});

// The program file a process runs (/proc/<pid>/exe, without the kernel's
// " (deleted)" mark of a replaced file). Throws ServiceControlError when it
// cannot be read.
std::filesystem::path ProgramOfProcess(pid_t pid);

// A command's output made fit for an error text: trimmed, line breaks and
// control characters as blanks, at most 300 characters.
std::string CommandDetail(std::string_view output);

// Runs one command of a backend and returns its result. `action` completes
// the error texts: "No fue posible <action> servicio <name> (<detail>)" when
// the command cannot start or, with `check_status`, ends with another status
// than 0; "Tiempo de espera agotado al <action> servicio <name>" after
// `timeout`. For example action "iniciar el" or "leer el estado del".
ProgramResult RunServiceCommand(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                const std::string& action, const std::string& name, bool check_status);

}  // namespace orvex
