#include "sysinfo/service/ServiceManager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "common/UCommandDV.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/data/database.h"
#include "platform/ini_file.h"
#include "platform/trusted_file.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvVersionMatch.h"
#include "sysinfo/service/Svr_SysInfo.h"
#include "sysinfo/protocol/data_text.h"
#include "sysinfo/service/uOvSysInfo.h"

namespace orvex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kExecute = "ThSysInfoServiceManager.Execute";
constexpr const char* kServicesVerify = "ThSysInfoServiceManager.ServicesVerify";
constexpr const char* kStartOrStop = "TSysServices.StartOrStop";
constexpr const char* kServicesQuery =
    "SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06 WITH(NOLOCK)  JOIN PTA09 "
    "WITH(NOLOCK) ON (PTA06.COD_SERV = PTA09.COD_SERV)";
constexpr const char* kForcedStop =
    "Se supero el tiempo de espera para la detención de los servicios, se forzó la detención.";
constexpr const char* kNotInstalled = "El servicio %s no se encontró instalado.";
constexpr const char* kNotStopped = "No se pudo detener el servicio: %s.";

constexpr auto kStartDelay = 5000ms;
constexpr auto kRefreshStep = 1000ms;
constexpr int kPollsBeforeKill = 11;
constexpr int kForcedStopSeconds = 50;
constexpr int kConnectionTimeout = 30;
// How long a kill waits for the killed processes to vanish.
constexpr auto kKillPoll = 100ms;
constexpr int kKillPolls = 50;

std::atomic<uint64_t> g_next_manager_id{1};

class MachineClock : public TManagerClock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& done) override {
    // A steady wait, so that a change of the wall clock neither ends nor
    // stretches it.
    auto remaining = deadline - now();
    if (remaining <= TimePoint::duration::zero()) return done();
    return cv.wait_for(lock, remaining, done);
  }
};

std::string WithName(const char* pattern, const std::string& name) {
  return ReplaceAll(pattern, "%s", name);
}

// The text of the connection string from "Catalog=" up to the next ";":
// the only part of it that reaches the log (never the password).
std::string CatalogPart(const std::string& connection_string) {
  size_t start = FindNoCase(connection_string, "Catalog=");
  if (start == std::string::npos) return "";
  size_t end = connection_string.find(';', start);
  return connection_string.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::string> KeyList(const std::string& text) {
  std::vector<std::string> keys;
  for (std::string& line : Split(ReplaceAll(text, "\r\n", "\n"), '\n')) {
    std::string key = Trim(line);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string FieldText(const Variant& value) { return value.IsEmptyOrNull() ? std::string() : value.ToText(); }

// Gone, or a zombie waiting for its parent: it runs no more.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  char state = text[paren + 2];
  return state == 'Z' || state == 'X';
}

bool ShellUserIsThisUser() {
  try {
    return ToUpper(TOvApplication::GetShellProcessUser()) == ToUpper(TOvApplication::GetCurrentUserName());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<TManagerClock> SystemManagerClock() {
  static std::shared_ptr<TManagerClock> clock = std::make_shared<MachineClock>();
  return clock;
}

// ------------------------------------------------------------- settings

ServiceControlSettings ReadServiceControlSettings() {
  ServiceControlSettings settings;
  const std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) return settings;
  const fs::path path = fs::path(folder) / "Services.Ini";
  // Judged and read on one descriptor, so the file cannot be swapped between
  // the check and the read in the shared data folder.
  TrustedFileText file = ReadTrustedFile(path, RootOrSelfRule(), IniFile::kMaxFileSize);
  if (file.status == TrustedFileStatus::kMissing) return settings;
  if (!file.ok()) {
    LogFile().Write(ltFail, "ThSysInfoServiceManager se ignora el archivo " + path.string() +
                                ": pertenece a otro usuario u otros pueden escribirlo.");
    return settings;
  }
  std::optional<IniFile> parsed;
  try {
    parsed.emplace(IniFile::FromText(path, file.text));
  } catch (const std::exception& e) {
    LogFile().WriteException(ltFail, "ThSysInfoServiceManager se ignora el archivo " + path.string(), e);
    return settings;
  }
  const IniFile& ini = *parsed;
  const std::string manager = ini.ReadString(TOvSysInfo::kServicesSection, "ServiceManager");
  if (EqualsNoCase(manager, "systemd")) {
    settings.manager = ServiceManagerKind::kSystemd;
  } else if (EqualsNoCase(manager, "runit")) {
    settings.manager = ServiceManagerKind::kRunit;
  } else if (!manager.empty()) {
    LogFile().Write(ltFail, "ThSysInfoServiceManager administrador de servicios desconocido en " +
                                path.string() + ": " + manager);
  }
  settings.service_folder = ini.ReadString(TOvSysInfo::kServicesSection, "RunitServiceFolder");
  return settings;
}

ServiceControl& TMachineServices::Control() {
  if (!control_) control_ = MakeServiceControl(ReadServiceControlSettings());
  return *control_;
}

// ------------------------------------------------------------ services

void TSysServices::Add(TSysService service) {
  for (TSysService& item : items_) {
    if (EqualsNoCase(item.Name, service.Name)) {
      item.IsLocal = item.IsLocal || service.IsLocal;
      return;
    }
  }
  items_.push_back(std::move(service));
}

void TSysServices::StartOrStop(bool interrupted, TMachineServices& machine) const {
  LogFile().Write(ltStart, kStartOrStop);
  for (const TSysService& item : items_) {
    if (!item.IsLocal || interrupted) {
      StopServiceNow(item.Name, machine);
    } else {
      StartServiceNow(item.Name, machine);
    }
  }
  LogFile().Write(ltDown, kStartOrStop);
}

void TSysServices::StartServiceNow(const std::string& name, TMachineServices& machine) {
  try {
    ServiceControl& control = machine.Control();
    if (!control.Exists(name)) return;
    control.Start(name);
    LogFile().WriteAudit("ThSysInfoServiceManager.StartServiceNow Name : " + name);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltFail, "ThSysInfoServiceManager.StartServiceNow", e);
  }
}

void TSysServices::StopServiceNow(const std::string& name, TMachineServices& machine) {
  try {
    ServiceControl& control = machine.Control();
    if (!control.Exists(name)) return;
    control.Stop(name);
    LogFile().WriteAudit("ThSysInfoServiceManager.StopServiceNow Name : " + name);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltFail, "ThSysInfoServiceManager.StopServiceNow", e);
  }
}

// ----------------------------------------------------------- TAdminSys

namespace {

// Polls until the service is stopped; kills its program after the 11th
// poll that finds it running.
bool WaitForStop(TMachineServices& machine, const std::string& name, int interval_ms) {
  ServiceControl& control = machine.Control();
  for (int poll = 1;; ++poll) {
    if (control.State(name) == ServiceState::kStopped) return true;
    machine.Clock().sleep_for(std::chrono::milliseconds(interval_ms));
    if (poll == kPollsBeforeKill) {
      if (TAdminSys::KillServiceAsApplication(machine, name)) return true;
      return control.State(name) == ServiceState::kStopped;
    }
  }
}

}  // namespace

bool TAdminSys::StopServiceAndWait(TMachineServices& machine, const std::string& name, int interval_ms,
                                   bool show) {
  const std::string entry = "Deteniendo servicio: " + name;
  LogFile().Write(ltStart, entry);
  bool result = false;
  std::string message;
  try {
    ServiceControl& control = machine.Control();
    if (!control.Exists(name)) {
      message = WithName(kNotInstalled, name);
    } else {
      message = WithName(kNotStopped, name);
      control.Stop(name);
      result = WaitForStop(machine, name, interval_ms);
    }
    if (!result) {
      if (show && ShellUserIsThisUser()) Ui().ShowMessage(UiKind::kError, message);
      LogFile().Write(ltError, message);
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, message, e);
    LogFile().WriteResult(ltDown, entry, false);
    throw EAdminSys(std::string(e.what()) + " deteniendo el servicio " + name);
  }
  LogFile().WriteResult(ltDown, entry, result);
  return result;
}

bool TAdminSys::KillServiceAsApplication(TMachineServices& machine, const std::string& name) {
  bool result = false;
  try {
    ServiceControl& control = machine.Control();
    std::optional<pid_t> main_pid = control.MainPid(name);
    const std::string file_name = control.ImagePath(name).filename().string();
    if (!file_name.empty()) result = KillByFileName(file_name, machine, main_pid);
  } catch (const std::exception&) {
    result = false;
  }
  LogFile().WriteResult(ltAudit, "Matando al servicio como si fuera aplicación: " + name, result);
  return result;
}

bool TAdminSys::KillByFileName(const std::string& file_name, TMachineServices& machine,
                               std::optional<pid_t> first) {
  std::vector<pid_t> targets;
  for (const ProcessInfo& process : ListProcesses()) {
    if (process.pid == getpid() || process.pid <= 1) continue;
    if (!EqualsNoCase(process.image_name, file_name)) continue;
    if (first && process.pid == *first) {
      targets.insert(targets.begin(), process.pid);  // the supervisor's own process first
    } else {
      targets.push_back(process.pid);
    }
  }
  for (pid_t pid : targets) kill(pid, SIGKILL);

  auto all_gone = [&] {
    for (pid_t pid : targets) {
      if (!ProcessGone(pid)) return false;
    }
    return true;
  };
  bool gone = all_gone();
  for (int i = 0; i < kKillPolls && !gone; ++i) {
    machine.Clock().sleep_for(kKillPoll);
    gone = all_gone();
  }
  const bool result = !targets.empty() && gone;
  LogFile().WriteResult(ltAudit, "MatoAppWinNT: " + file_name, result);
  return result;
}

bool TAdminSys::StopRegisteredServices(TMachineServices& machine, bool show) {
  std::shared_ptr<const TListaDeRegistraciones> registrations = TListaDeRegistraciones::Instance();
  bool result = true;
  std::set<std::string> done;  // upper-case names already handled
  for (int i = 0; i < registrations->Count(); ++i) {
    for (const std::string& name : registrations->Registracion(i)->ServiceNames()) {
      if (!done.insert(ToUpper(name)).second) continue;
      try {
        if (!machine.Control().Exists(name)) {
          LogFile().WriteAudit(WithName(kNotInstalled, name));
          continue;
        }
        result = StopServiceAndWait(machine, name, 500, show) && result;
      } catch (const std::exception& e) {
        LogFile().WriteException(ltFail, "TAdminSys.StopRegisteredServices", e);
        result = false;
      }
    }
  }
  return result;
}

// ------------------------------------------------------ manager thread

ThSysInfoServiceManager::ThSysInfoServiceManager(std::shared_ptr<TManagerClock> clock)
    : id_(g_next_manager_id++),
      clock_(clock ? std::move(clock) : SystemManagerClock()),
      machine_(*clock_),
      thread_([this] { Execute(); }) {}

ThSysInfoServiceManager::~ThSysInfoServiceManager() {
  Terminate();
  WaitFor();
}

void ThSysInfoServiceManager::Suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++suspend_count_;
}

void ThSysInfoServiceManager::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspend_count_ > 0) --suspend_count_;
  }
  cv_.notify_all();
}

bool ThSysInfoServiceManager::Suspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspend_count_ > 0;
}

void ThSysInfoServiceManager::Terminate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  cv_.notify_all();
}

void ThSysInfoServiceManager::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool ThSysInfoServiceManager::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool ThSysInfoServiceManager::Terminated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminated_;
}

bool ThSysInfoServiceManager::Interrupted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupted_;
}

bool ThSysInfoServiceManager::ServicesStopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return services_stopped_;
}

void ThSysInfoServiceManager::SetInterrupted(bool value) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const TManagerClock::TimePoint now = clock_->now();
    if (!interrupted_) {
      interruption_time_ = now;
    } else if (value && !services_stopped_) {
      // Whole seconds, as the limit counts them. Releasing never comes here:
      // the services must be released however long the stop took.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - interruption_time_).count();
      if (seconds > kForcedStopSeconds) {
        lock.unlock();
        TMachineServices machine(*clock_);  // this caller's thread, not the manager's
        try {
          TAdminSys::StopRegisteredServices(machine, false);
        } catch (const std::exception& e) {
          LogFile().WriteException(ltFail, "ThSysInfoServiceManager.SetInterrupted", e);
        }
        throw EServiceManager(kForcedStop);
      }
    }
    interrupted_ = value;
  }
  cv_.notify_all();
}

void ThSysInfoServiceManager::WaitWhileSuspended(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return suspend_count_ == 0 || terminated_; });
}

void ThSysInfoServiceManager::Pause(std::chrono::milliseconds duration, bool wake_on_interrupt) {
  std::unique_lock<std::mutex> lock(mutex_);
  WaitWhileSuspended(lock);
  clock_->wait_until(lock, cv_, clock_->now() + duration,
                     [&] { return terminated_ || (wake_on_interrupt && interrupted_); });
}

void ThSysInfoServiceManager::Execute() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWhileSuspended(lock);  // created suspended
  }
  LogFile().Write(ltStart, kExecute);
  Pause(kStartDelay, false);
  while (!Terminated()) {
    try {
      ExecuteCycle();
    } catch (const std::exception& e) {
      // Nothing may end the supervision but the service's stop.
      LogFile().WriteException(ltFail, kExecute, e);
      Pause(kRefreshStep, true);
    }
  }
  LogFile().Write(ltDown, kExecute);
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
}

void ThSysInfoServiceManager::ExecuteCycle() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWhileSuspended(lock);
    if (terminated_) return;
  }
  ServicesVerify();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!interrupted_) {
    lock.unlock();
    WaitForRefresh();
  } else if (services_stopped_ && !terminated_) {
    // The decision and the suspension happen under one lock, so a release
    // that comes first is never missed.
    ++suspend_count_;
    WaitWhileSuspended(lock);
    lock.unlock();
    LogFile().WriteAudit("ThSysInfoServiceManager.Execute THREAD SUSPENDIDO");
  } else if (!terminated_) {
    // Interrupted, yet the cycle was cut short: try again soon.
    lock.unlock();
    Pause(kRefreshStep, false);
  }
}

void ThSysInfoServiceManager::WaitForRefresh() {
  int seconds = 0;
  {
    std::lock_guard<std::mutex> store(TSvr_SysInfo::LockA());
    seconds = TOvSysInfo::GetRefreshServicesTime();
  }
  for (int i = 0; i < seconds; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (terminated_ || interrupted_) return;
    }
    Pause(kRefreshStep, true);
    LogFile().WriteAudit("ThSysInfoServiceManager.Execute ESPERANDO ...");
  }
}

void ThSysInfoServiceManager::ServicesVerify() {
  LogFile().Write(ltStart, kServicesVerify);
  TSysServices services;
  std::string clients;
  {
    // The store is used one call at a time in the whole process.
    std::lock_guard<std::mutex> store(TSvr_SysInfo::LockA());
    clients = TOvSysInfo::GetClients(TOvSysInfo::kAllSystems);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    services_stopped_ = false;
  }
  // Every dictionary is read even when an interruption comes meanwhile:
  // an interrupting cycle must stop the services they list too.
  for (const std::string& key : KeyList(clients)) {
    if (Terminated()) break;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitWhileSuspended(lock);
    }
    VerifyKey(key, services);
  }
  if (!Terminated()) {
    const bool interrupted = Interrupted();
    services.StartOrStop(interrupted, machine_);
    if (Interrupted()) {
      // An interruption that came while the services were being started
      // stops them again at once.
      if (!interrupted) services.StartOrStop(true, machine_);
      try {
        TAdminSys::StopRegisteredServices(machine_, false);
      } catch (const std::exception& e) {
        LogFile().WriteException(ltFail, kServicesVerify, e);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      services_stopped_ = true;
    }
  }
  services.Clear();
  LogFile().Write(ltDown, kServicesVerify);
}

void ThSysInfoServiceManager::VerifyKey(const std::string& key, TSysServices& services) {
  constexpr bool kClientSide = false;  // the key comes from the client list
  std::string connection_string;
  {
    std::lock_guard<std::mutex> store(TSvr_SysInfo::LockA());
    connection_string = TOvSysInfo::DictionaryConnectionString(key, kClientSide);
  }
  if (CheckConnection(connection_string, key)) GetServices(connection_string, key, services);
}

bool ThSysInfoServiceManager::CheckConnection(const std::string& connection_string, const std::string& key) {
  if (connection_string.empty()) {
    LogFile().Write(ltFail, "ThSysInfoServiceManager.CheckConnection El string de conexión al diccionario "
                            "para la llave : " + key + " se encuentra VACIO.");
    return false;
  }
  try {
    DatabaseSettings settings;
    settings.connection_timeout = kConnectionTimeout;
    std::unique_ptr<Database> db = Database::Open(connection_string, settings);
    return db != nullptr;
  } catch (const std::exception& e) {
    LogFile().WriteException(ltFail, "ThSysInfoServiceManager.CheckConnection Llave : " + key +
                                         " Conexión : " + CatalogPart(connection_string), e);
    return false;
  }
}

void ThSysInfoServiceManager::GetServices(const std::string& connection_string, const std::string& key,
                                          TSysServices& services) {
  try {
    TCommandDV command;
    command.ConnectionString = connection_string;
    command.Settings.connection_timeout = kConnectionTimeout;
    command.CommandText = kServicesQuery;
    Recordset rs = command.ExecuteRecordset();
    const size_t name = rs.FieldIndex("NOM_SVC");
    const size_t terminal = rs.FieldIndex("TERMINAL");
    const std::string here = ToUpper(TOvApplication::GetTerminalName());
    for (size_t i = 0; i < rs.RecordCount(); ++i) {
      std::span<const Variant> row = rs.VisibleRow(i);
      services.Add(TSysService{ToUpper(FieldText(row[terminal])) == here, FieldText(row[name])});
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltFail, "ThSysInfoServiceManager.GetServices Llave : " + key +
                                         " Conexión : " + CatalogPart(connection_string), e);
  }
}

}  // namespace orvex
