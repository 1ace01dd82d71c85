// The state of the local system-information service, as the client programs
// see it before every call.
//
// The service keeps a state file (ServiceStateFile()) open under an
// exclusive flock while it lives, and writes "running" or "paused" in it. So
// the state is read from the file alone, without asking systemd: present and
// locked by someone, its content; absent or not locked, stopped. A service
// that died leaves no lock behind and reads as stopped, and a service started
// by hand reads as running.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

// The service states, with the numbers of the service control manager.
enum TServiceState : int {
  ssUnknown = 0,
  ssStopped = 1,
  ssStartPending = 2,
  ssStopPending = 3,
  ssRunning = 4,
  ssContinuePending = 5,
  ssPausePending = 6,
  ssPaused = 7,
};

// The state could not be read. what() is a Spanish text with the reason.
class ECtrlServices : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of a state in messages: "desconocido", "detenido", "pendiente de
// inicio", "pendiente de detenerse", "" for running, "pendiente de
// continuar", "pendiente de pausado", "pausado"; "desconocido" for any other
// number.
std::string ServiceStateName(int state);

// The state of the service behind `state_file`:
//   - absent (no such file), or present and not locked: ssStopped;
//   - present and locked by another open file (another process, as a rule):
//     "running" gives ssRunning, "paused" ssPaused, "stopped" (written by a
//     service in the moment it lets its lock go) ssStopped, and anything else
//     ssUnknown. Blanks and line ends around the word are ignored.
// Throws ECtrlServices when the file cannot be read: permission denied, a
// folder or anything but a regular file in its place, a path through a file.
// The lock is tested with a shared, non-blocking flock on a descriptor of our
// own that is closed at once, so the service's lock is never disturbed.
int GetServiceState(const std::filesystem::path& state_file);

// The state of the local "OvSysInfoService": GetServiceState(ServiceStateFile()).
int GetServiceState();

}  // namespace orvex
