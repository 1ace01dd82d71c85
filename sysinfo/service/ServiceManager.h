// Supervision of the product's server services.
//
// ThSysInfoServiceManager is a background thread that, every
// "RefreshServicesTime" seconds, starts on this machine each product service
// the installations' dictionaries assign to it and stops each one assigned
// to another terminal. While an update runs, the administration service
// interrupts it: the next cycle stops every gathered service and every
// service of the registrations by version, then the thread suspends itself
// until the services are released.
//
// TAdminSys stops one service and waits for it, killing its program when it
// does not stop, and stops every registered service.
//
// Which service manager runs the services is read from "Services.Ini",
// section [SysInfoService]:
//   ServiceManager      "systemd", "runit", or empty to find out from what
//                       runs on the machine
//   RunitServiceFolder  runit's folder of service folders (selects runit
//                       when ServiceManager is empty)
// A "Services.Ini" that someone else owns or others may write is ignored
// (and the log says so): its values decide which services are stopped.
//
// Every wait (the 5-second start delay, the refresh wait, the polls of a
// stop, the 50-second rule) goes through a TManagerClock, so that tests can
// run the clock faster or move it forward.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_control.h"

namespace orvex {

// The time and the waits of the supervision.
class TManagerClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~TManagerClock() = default;

  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Waits on `cv` (with `lock` held around every test of `done`) until
  // `done()` holds or now() reaches `deadline`. Returns done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& done) = 0;
};

// The clock of the machine.
std::shared_ptr<TManagerClock> SystemManagerClock();

// The error of SetInterrupted when the services did not stop in time. Its
// message is "Se supero el tiempo de espera para la detención de los
// servicios, se forzó la detención."
class EServiceManager : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed stop of TAdminSys::StopServiceAndWait: the cause's message +
// " deteniendo el servicio " + the name.
class EAdminSys : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service-manager settings of "Services.Ini" (see above); the defaults
// when the file is missing or not trusted, or the data folder is unknown.
ServiceControlSettings ReadServiceControlSettings();

// The service control of this machine, made at its first use from
// ReadServiceControlSettings(), and the clock the waits go by. One object
// per thread: a ServiceControl is not shared between threads.
class TMachineServices {
 public:
  explicit TMachineServices(TManagerClock& clock) : clock_(clock) {}

  // Throws ServiceControlError when no service manager can be found.
  ServiceControl& Control();
  TManagerClock& Clock() { return clock_; }

 private:
  TManagerClock& clock_;
  std::unique_ptr<ServiceControl> control_;
};

// One product service of a cycle.
struct TSysService {
  bool IsLocal = false;  // assigned to this machine
  std::string Name;
};

// The services of one cycle, keyed by name without regard to case.
class TSysServices {
 public:
  // Adds `service`; when its name is present, the present item is kept and
  // becomes local if either is.
  void Add(TSysService service);
  int Count() const { return static_cast<int>(items_.size()); }
  const TSysService& Item(int index) const { return items_.at(static_cast<size_t>(index)); }
  void Clear() { items_.clear(); }

  // Stops every service that is not local, or every service when
  // `interrupted`, and starts the others. Services not installed here are
  // skipped; a failure is logged and the next service is tried. The items
  // stay: the cycle frees the list.
  void StartOrStop(bool interrupted, TMachineServices& machine) const;

  // Starts / stops `name` when it is installed here; logs the request, and
  // any error, which is not raised.
  static void StartServiceNow(const std::string& name, TMachineServices& machine);
  static void StopServiceNow(const std::string& name, TMachineServices& machine);

 private:
  std::vector<TSysService> items_;
};

// Stopping services, forcefully when needed.
class TAdminSys {
 public:
  TAdminSys() = delete;

  // Asks `name` to stop and polls its state every `interval_ms`; after the
  // 11th poll that does not find it stopped, its program is killed. True
  // when it stopped (or its program is gone); false, with an error entry
  // "No se pudo detener el servicio: <name>.", when not, or "El servicio
  // <name> no se encontró instalado." when it does not exist. With `show`
  // and the interactive shell's user running this process, the message is
  // also shown. Throws EAdminSys when the service control fails.
  static bool StopServiceAndWait(TMachineServices& machine, const std::string& name, int interval_ms,
                                 bool show);
  // Kills the program of the service's main process, every process of that
  // program file name (without regard to case), the main one first. True
  // only when all of them are gone; false on any error.
  static bool KillServiceAsApplication(TMachineServices& machine, const std::string& name);
  // Kills every process whose image name is `file_name` (without regard to
  // case), `first` before the others when it is one of them, never this
  // process. True when there was at least one and all are gone.
  static bool KillByFileName(const std::string& file_name, TMachineServices& machine,
                             std::optional<pid_t> first = std::nullopt);
  // Stops the services of every registration by version, in ascending
  // version order, each name once. Every installed service is tried; those
  // not installed here are skipped. False when any could not be stopped.
  // Throws RegistrationsError when the registrations cannot be read.
  static bool StopRegisteredServices(TMachineServices& machine, bool show);
};

// The supervision thread. It is created suspended; Resume lets it run.
// Suspension is cooperative: a suspended thread stops at its next wait, or
// between dictionaries, until it is resumed or asked to terminate.
class ThSysInfoServiceManager {
 public:
  explicit ThSysInfoServiceManager(std::shared_ptr<TManagerClock> clock = nullptr);
  // Terminate, then waits for the thread.
  ~ThSysInfoServiceManager();
  ThSysInfoServiceManager(const ThSysInfoServiceManager&) = delete;
  ThSysInfoServiceManager& operator=(const ThSysInfoServiceManager&) = delete;

  // Suspension counts as on Windows: each Suspend needs one Resume.
  void Suspend();
  void Resume();
  bool Suspended() const;
  // Asks the thread to end; a suspended thread ends too.
  void Terminate();
  void WaitFor();
  bool Finished() const;

  // Records the time of the first interruption request. A further request
  // (value true) more than 50 seconds after it, while the services are not
  // yet stopped, stops the registered services at once and throws
  // EServiceManager, leaving Interrupted unchanged. Releasing (false) always
  // succeeds.
  void SetInterrupted(bool value);
  bool Interrupted() const;
  // Whether the last interrupting cycle has stopped the services.
  bool ServicesStopped() const;

  // A number of its own, to tell managers apart.
  uint64_t Id() const { return id_; }

 private:
  void Execute();
  void ExecuteCycle();
  void ServicesVerify();
  void VerifyKey(const std::string& key, TSysServices& services);
  bool CheckConnection(const std::string& connection_string, const std::string& key);
  void GetServices(const std::string& connection_string, const std::string& key,
                   TSysServices& services);
  void WaitForRefresh();
  // Waits `duration`, stopping early when asked to terminate (or, with
  // `wake_on_interrupt`, when interrupted); first waits out a suspension.
  void Pause(std::chrono::milliseconds duration, bool wake_on_interrupt);
  void WaitWhileSuspended(std::unique_lock<std::mutex>& lock);
  bool Terminated() const;

  const uint64_t id_;
  std::shared_ptr<TManagerClock> clock_;
  TMachineServices machine_;  // the thread's own

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable cv_;
  bool interrupted_ = false;
  bool services_stopped_ = false;
  TManagerClock::TimePoint interruption_time_{};
  int suspend_count_ = 1;
  bool terminated_ = false;
  bool finished_ = false;

  std::thread thread_;  // last: starts once the fields exist
};

}  // namespace orvex
