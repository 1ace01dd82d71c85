#include "sysinfo/service/OvSysInfoService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/state_root.h"
#include "platform/trusted_file.h"
#include "sysinfo/service/Svc_SysAdmin.h"
#include "sysinfo/service/secret_store.h"
#include "sysinfo/service/uOvSysInfo.h"

namespace orvex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A program replaced while it ran ("AUTOCOPYFILE") leaves its old file beside
// it as "<program>.BAK". The update that replaced it waits for that file to
// go: it is how the update learns that the new program runs. So the new
// program, once it serves, removes it.
void RemoveReplacedProgram() {
  std::error_code ec;
  fs::path backup = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  backup.replace_extension(".BAK");
  struct stat st;
  if (lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (unlink(backup.c_str()) == 0) {
    LogFile().Write(ltAudit, "Se eliminó el programa reemplazado " + backup.string());
  } else {
    LogFile().Write(ltError, "No se pudo eliminar el programa reemplazado " + backup.string() + " (" +
                                 std::strerror(errno) + ")");
  }
}

constexpr const char* kServiceStart = "TOvSysInfoService.ServiceStart";
constexpr const char* kServiceStop = "TOvSysInfoService.ServiceStop";

// The files of the data folder that the service believes. "Log.Ini" is made
// by the log itself at its first entry.
constexpr const char* kCreatedFiles[] = {"Services.Ini", "Platform.Ini"};
constexpr const char* kTrustedFiles[] = {"Services.Ini", "Platform.Ini", "Log.Ini"};

// A client tests the state file's lock by taking it shared for an instant;
// the service's exclusive lock waits out such tests before concluding that
// another instance runs.
constexpr auto kLockPatience = 2000ms;
constexpr auto kLockRetry = 20ms;

// Creates `path` empty, mode 0644, when it does not exist; never follows a
// link and never touches a file that is there.
void CreateTrustedFile(const fs::path& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  fchmod(fd, 0644);
  close(fd);
}

// A file the service believes (see RootOrSelfRule), judged on its open
// descriptor so that a link or a pipe in its place is neither followed nor
// waited on; a missing file counts as trusted (its readers use defaults).
bool IsTrustedOrMissing(const fs::path& path) {
  const TrustedFileStatus status = CheckTrustedFile(path, RootOrSelfRule()).status;
  return status == TrustedFileStatus::kOk || status == TrustedFileStatus::kMissing;
}

bool TakeLock(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

// ----------------------------------------------------------- state file

std::string_view StateFileWord(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::kRunning: return "running";
    case ServiceRunState::kPaused: return "paused";
    case ServiceRunState::kStopped: break;
  }
  return "stopped";
}

HeldStateFile::HeldStateFile() {
  const fs::path path = ServiceStateFile();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string reason = fd_ < 0 ? std::strerror(errno) : "no es un archivo regular";
    if (fd_ >= 0) close(fd_);
    throw ServiceHostError("No fue posible abrir el archivo de estado " + path.string() + ": " +
                           reason);
  }
  if (!TakeLock(fd_)) {
    close(fd_);
    throw ServiceHostError(std::string("El servicio ") + kOvSysInfoServiceName +
                           " ya está en ejecución (" + path.string() + " está bloqueado).");
  }
  fchmod(fd_, 0644);
}

HeldStateFile::~HeldStateFile() {
  Write(ServiceRunState::kStopped);
  close(fd_);  // releases the lock
}

void HeldStateFile::Write(ServiceRunState state) {
  // Readers do not wait for us, so a change must be one write in place:
  // "paused" takes a line end (readers trim it) to be as long as the other
  // two words, and a reader sees the old word or the new one, never a mix.
  std::string word(StateFileWord(state));
  word.resize(7, '\n');
  ssize_t written = pwrite(fd_, word.data(), word.size(), 0);
  if (written == static_cast<ssize_t>(word.size())) {
    int ignored = ftruncate(fd_, static_cast<off_t>(word.size()));
    (void)ignored;
  }
}

// -------------------------------------------------------------- service

TOvSysInfoService::TOvSysInfoService() = default;

TOvSysInfoService::~TOvSysInfoService() {
  if (State() != ServiceRunState::kStopped) ServiceStop();
}

void TOvSysInfoService::ServiceStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != ServiceRunState::kStopped) return;
  LogFile().Write(ltAppIn, kServiceStart);
  try {
    state_file_ = std::make_unique<HeldStateFile>();
  } catch (const ServiceHostError& e) {
    LogFile().WriteException(ltError, kServiceStart, e);
    LogFile().Write(ltAppOff, kServiceStart);
    throw;
  }
  PrepareDataFolder();
  LoadSettings();
  access_ = SysInfoAccess::ForThisProcess(settings_.admin_group);

  SysInfoServerOptions options = ServerOptionsFrom(settings_);
  options.log = [](const std::string& line) { LogFile().Write(ltTCPIP, line); };
  server_ = std::make_unique<SysInfoServer>(options);
  RegisterSvrSysInfo(*server_, access_);
  RegisterSvcSysAdmin(*server_, access_);
  ActivateServer(kServiceStart);

  StartManagerThread();
  state_ = ServiceRunState::kRunning;
  state_file_->Write(state_);
  RemoveReplacedProgram();
  LogFile().Write(ltAppOff, kServiceStart);
}

void TOvSysInfoService::ServiceStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == ServiceRunState::kStopped) return;
  LogFile().Write(ltAppIn, kServiceStop);
  server_->Stop();
  EndManagerThread();
  server_.reset();
  state_ = ServiceRunState::kStopped;
  state_file_.reset();  // "stopped", lock released
  LogFile().Write(ltAppOff, kServiceStop);
}

void TOvSysInfoService::ServicePause() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != ServiceRunState::kRunning) return;
  server_->Stop();
  SuspendManagerThread();
  state_ = ServiceRunState::kPaused;
  state_file_->Write(state_);
  LogFile().WriteAudit("TOvSysInfoService.ServicePause TCPServer desactivado.");
}

void TOvSysInfoService::ServiceContinue() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != ServiceRunState::kPaused) return;
  ActivateServer("TOvSysInfoService.ServiceContinue");
  ResumeManagerThread();
  state_ = ServiceRunState::kRunning;
  state_file_->Write(state_);
}

ServiceRunState TOvSysInfoService::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool TOvSysInfoService::Listening() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ && server_->running();
}

uint16_t TOvSysInfoService::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ && server_->running() ? server_->port() : 0;
}

void TOvSysInfoService::PrepareDataFolder() {
  // Made sticky and writable by all (1777) when missing.
  const std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) {
    LogFile().Write(ltError, std::string(kServiceStart) +
                                 " no fue posible crear la carpeta de datos del sistema.");
    return;
  }
  for (const char* name : kCreatedFiles) CreateTrustedFile(fs::path(folder) / name);
  for (const char* name : kTrustedFiles) {
    const fs::path path = fs::path(folder) / name;
    if (IsTrustedOrMissing(path)) continue;
    LogFile().Write(ltFail, std::string(kServiceStart) + " se ignora el archivo " + path.string() +
                                ": pertenece a otro usuario u otros pueden escribirlo.");
  }
  try {
    EnsureSecretKeyFile();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             std::string(kServiceStart) +
                                 " no fue posible crear el archivo de llaves del servicio.",
                             e);
  }
}

void TOvSysInfoService::LoadSettings() {
  settings_ = LoadSysInfoSettings(true);
  for (const std::string& problem : settings_.problems) {
    LogFile().Write(ltFail, std::string(kServiceStart) + " " + problem);
  }
  try {
    TOvSysInfo::LoadTimeouts();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, kServiceStart, e);  // the service list keeps its defaults
  }
}

void TOvSysInfoService::ActivateServer(std::string_view event) {
  try {
    server_->Start();
    LogFile().WriteAudit(std::string(event) + " TCPServer activado.");
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             std::string(event) + " error al activar el TCPServer en el puerto " +
                                 std::to_string(settings_.port) + ".",
                             e);
  }
}

// The supervision thread is the process's one, kept by the administration
// service that interrupts and releases it.
void TOvSysInfoService::StartManagerThread() { StartSysInfoServiceManager(); }
void TOvSysInfoService::SuspendManagerThread() { SuspendSysInfoServiceManager(); }
void TOvSysInfoService::ResumeManagerThread() { ResumeSysInfoServiceManager(); }
void TOvSysInfoService::EndManagerThread() { EndSysInfoServiceManager(); }

// ------------------------------------------------------------- foreground

bool NotifySystemd(std::string_view message) {
  const std::string target = GetEnvOr("NOTIFY_SOCKET", "");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (target.size() < 2 || target.size() >= sizeof addr.sun_path) return false;
  if (target[0] != '/' && target[0] != '@') return false;
  std::memcpy(addr.sun_path, target.data(), target.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  if (target[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: the name is the bytes given, no terminator
  } else {
    length += 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), length);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

int RunOvSysInfoServiceInForeground() {
  // Files the service makes are readable by all and writable by it alone.
  umask(022);
  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t signals = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TOvSysInfoService service;
  try {
    service.ServiceStart();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  NotifySystemd("READY=1");
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received == SIGTERM || received == SIGINT) break;
    if (received == SIGUSR1) service.ServicePause();
    if (received == SIGUSR2) service.ServiceContinue();
  }
  NotifySystemd("STOPPING=1");
  service.ServiceStop();
  return 0;
}

}  // namespace orvex
