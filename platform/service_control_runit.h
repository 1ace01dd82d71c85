// The runit backend of the service control: a service is a folder with a
// `run` program in the service folder that runsvdir watches; requests go
// through `sv` with the folder's absolute path, the main pid is read from the
// folder's supervise/pid. The command lines and the reading of `sv status`
// are pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.h"

namespace orvex {
namespace runit {

// sv <command> <service folder>. The folder is absolute, so sv never looks
// in its default folder, and never reads as an option.
std::vector<std::string> SvCommand(const std::string& sv, std::string_view command,
                                   const std::filesystem::path& service_dir);

// The state in the first line of `sv status <service_dir>` (a log service's
// part after "; " is ignored): run is running, or paused, or stop pending
// after a TERM; down is stopped, or start pending when wanted up; finish is
// pending towards what is wanted; a failure line ("fail:", "warning:") is
// unknown.
ServiceState ParseSvStatus(std::string_view output, const std::filesystem::path& service_dir);

}  // namespace runit

class RunitServiceControl : public ServiceControl {
 public:
  // `service_folder` is made absolute, so that sv never searches its default.
  RunitServiceControl(const std::filesystem::path& service_folder, const ServiceControlSettings& settings);

  const std::filesystem::path& service_folder() const { return folder_; }

  // A folder (or a link to one) with a `run` file.
  bool Exists(const std::string& name) override;
  ServiceState State(const std::string& name) override;
  // RestartNoWait, then waits (at most the restart time-out) for a new main
  // process that runs.
  void Restart(const std::string& name) override;
  // sv term, cont and up: the service ends (also when paused) and runsv starts it again.
  void RestartNoWait(const std::string& name) override;
  // supervise/pid, trusted only while a runsv watches the folder.
  std::optional<pid_t> MainPid(const std::string& name) override;

 protected:
  void RequestStart(const std::string& name) override;
  void RequestContinue(const std::string& name) override;
  void RequestStop(const std::string& name) override;

 private:
  // The service's folder; throws when the name is bad or the service missing.
  std::filesystem::path ExistingDir(const std::string& name);
  void Sv(std::string_view command, const std::string& name, const std::string& action);

  std::filesystem::path folder_;
  ServiceControlSettings settings_;
};

}  // namespace orvex
