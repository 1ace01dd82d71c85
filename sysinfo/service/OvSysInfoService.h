// The service host: TOvSysInfoService starts, pauses, continues and stops
// the system-information service, which answers "Lib_SysInfo" on the port of
// the "Services.Ini" settings (9097 by default), and keeps the service's
// state file.
//
// While it is started the service holds ServiceStateFile() under an
// exclusive flock and writes "running" or "paused" in it; when it stops it
// writes "stopped" and lets the lock go. Clients read the state from that
// file: present and locked, its content; absent or unlocked, stopped. So a
// service that dies without stopping never leaves a "running" behind.
//
// A port that cannot be bound is logged and the service stays started,
// without a listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "sysinfo/protocol/sysinfo_server.h"
#include "sysinfo/protocol/sysinfo_settings.h"
#include "sysinfo/service/Svr_SysInfo.h"

namespace orvex {

inline constexpr const char* kOvSysInfoServiceName = "OvSysInfoService";
inline constexpr const char* kOvSysInfoDisplayName = "Orvex - Servicio de Información del Sistema";
inline constexpr const char* kOvSysInfoDescription =
    "Permite obtener información de las llaves del sistema";

// A start that cannot go on (another instance holds the state file, the
// state file cannot be made). The message is Spanish.
class ServiceHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ServiceRunState { kStopped, kRunning, kPaused };

// "stopped", "running" or "paused": what the state file holds ("paused"
// followed by a line end, so that every word takes seven bytes).
std::string_view StateFileWord(ServiceRunState state);

// The state file, open and locked for the life of the object.
class HeldStateFile {
 public:
  // Opens ServiceStateFile() (creating it and its folder, mode 0644) and
  // takes its exclusive lock, retrying for a moment in case a client is
  // testing the lock. Throws ServiceHostError when another process keeps it
  // or the file cannot be opened.
  HeldStateFile();
  // Writes "stopped" and releases the lock.
  ~HeldStateFile();
  HeldStateFile(const HeldStateFile&) = delete;
  HeldStateFile& operator=(const HeldStateFile&) = delete;

  // Rewrites the content in place, under the lock.
  void Write(ServiceRunState state);

 private:
  int fd_ = -1;
};

class TOvSysInfoService {
 public:
  TOvSysInfoService();
  // Stops the service when it is still started.
  ~TOvSysInfoService();
  TOvSysInfoService(const TOvSysInfoService&) = delete;
  TOvSysInfoService& operator=(const TOvSysInfoService&) = delete;

  // Takes the state file, prepares the data folder and its trusted files,
  // reads the settings, registers both services and activates the server.
  // Throws ServiceHostError only when the state file cannot be taken; an
  // activation failure is logged and the service still counts as started.
  void ServiceStart();
  // Deactivates the server, writes "stopped" and releases the state file.
  void ServiceStop();
  // Deactivates the server (the port closes); "paused".
  void ServicePause();
  // Activates the server again; "running".
  void ServiceContinue();

  ServiceRunState State() const;
  // Whether the server listens now, and on which port (0 when it does not).
  bool Listening() const;
  uint16_t Port() const;

 private:
  void PrepareDataFolder();
  void LoadSettings();
  // Activates the server; on failure logs `event` with the activation error.
  void ActivateServer(std::string_view event);
  // The service-supervision thread joins the host here: created and resumed
  // at start, suspended at pause, resumed at continue, ended at stop.
  void StartManagerThread();
  void SuspendManagerThread();
  void ResumeManagerThread();
  void EndManagerThread();

  mutable std::mutex mutex_;  // guards the state across control threads
  ServiceRunState state_ = ServiceRunState::kStopped;
  SysInfoSettings settings_;
  SysInfoAccess access_;  // outlives server_, whose handlers refer to it
  std::unique_ptr<HeldStateFile> state_file_;
  std::unique_ptr<SysInfoServer> server_;
};

// Sends `message` ("READY=1", "STOPPING=1") to the service manager when the
// environment's NOTIFY_SOCKET names a socket (a path, or "@" for the
// abstract namespace). False when there is none or the datagram was not sent.
bool NotifySystemd(std::string_view message);

// Runs the service in the foreground until SIGTERM or SIGINT: SIGUSR1
// pauses, SIGUSR2 continues. Signals are taken by this (the main) thread
// with sigwait; every other thread has them blocked. Tells systemd when the
// service is ready and when it stops. Returns the program's exit status.
int RunOvSysInfoServiceInForeground();

}  // namespace orvex
