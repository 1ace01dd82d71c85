#include "platform/service_control_runit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/spawn.h"
#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

namespace runit {

std::vector<std::string> SvCommand(const std::string& sv, std::string_view command,
                                   const fs::path& service_dir) {
  return {sv, std::string(command), service_dir.string()};
}

ServiceState ParseSvStatus(std::string_view output, const fs::path& service_dir) {
  std::string_view line = output.substr(0, output.find('\n'));
  line = line.substr(0, line.find("; "));
  // "<state>: <dir>: (pid N) Ns, flags": the folder is skipped as a whole, so
  // that nothing in its path reads as a flag.
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return ServiceState::kUnknown;
  std::string_view word = line.substr(0, colon);
  std::string prefix = std::string(word) + ": " + service_dir.string() + ": ";
  if (line.substr(0, prefix.size()) != prefix) return ServiceState::kUnknown;
  std::string_view rest = line.substr(prefix.size());
  auto has = [&](std::string_view flag) { return rest.find(flag) != std::string_view::npos; };

  if (word == "run") {
    if (has(", got TERM")) return ServiceState::kStopPending;
    if (has(", paused")) return ServiceState::kPaused;
    return ServiceState::kRunning;
  }
  if (word == "down") return has(", want up") ? ServiceState::kStartPending : ServiceState::kStopped;
  if (word == "finish") return has(", want down") ? ServiceState::kStopPending : ServiceState::kStartPending;
  return ServiceState::kUnknown;
}

}  // namespace runit

namespace {

// Whether a runsv watches the folder: it holds supervise/ok open for reading,
// so opening it for writing without blocking succeeds only then.
bool SupervisorRunning(const fs::path& dir) {
  int fd = ::open((dir / "supervise" / "ok").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<pid_t> ReadPidFile(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  long long pid = 0;
  if (!ParseInt(text, pid) || pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

constexpr std::chrono::milliseconds kRestartPoll{100};

}  // namespace

RunitServiceControl::RunitServiceControl(const fs::path& service_folder,
                                         const ServiceControlSettings& settings)
    : folder_(fs::absolute(service_folder).lexically_normal()), settings_(settings) {}

bool RunitServiceControl::Exists(const std::string& name) {
  ValidateServiceName(name);
  std::error_code ec;
  fs::path dir = folder_ / name;
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "run", ec);
}

fs::path RunitServiceControl::ExistingDir(const std::string& name) {
  if (!Exists(name)) throw ServiceControlError("No existe el servicio " + name);
  return folder_ / name;
}

ServiceState RunitServiceControl::State(const std::string& name) {
  fs::path dir = ExistingDir(name);
  ProgramResult result = RunServiceCommand(runit::SvCommand(settings_.sv_program, "status", dir),
                                           settings_.command_timeout, "leer el estado del", name, false);
  return runit::ParseSvStatus(result.out, dir);
}

void RunitServiceControl::Sv(std::string_view command, const std::string& name, const std::string& action) {
  fs::path dir = ExistingDir(name);
  RunServiceCommand(runit::SvCommand(settings_.sv_program, command, dir), settings_.command_timeout, action,
                    name, true);
}

void RunitServiceControl::Restart(const std::string& name) {
  // sv restart is not used: it judges by start times in whole seconds, so a
  // service started less than a second ago reads as restarted at once. The
  // new main process is watched for instead.
  std::optional<pid_t> before = MainPid(name);
  RestartNoWait(name);
  const auto deadline = std::chrono::steady_clock::now() + settings_.restart_timeout;
  for (;;) {
    std::optional<pid_t> now = MainPid(name);
    if (now && now != before && State(name) == ServiceState::kRunning) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ServiceControlError("Tiempo de espera agotado al reiniciar el servicio " + name);
    }
    std::this_thread::sleep_for(kRestartPoll);
  }
}

void RunitServiceControl::RestartNoWait(const std::string& name) {
  // term and cont end the process even when it is paused; up makes runsv
  // start it again (and keeps it wanted up when it was once or down).
  Sv("term", name, "reiniciar el");
  Sv("cont", name, "reiniciar el");
  Sv("up", name, "reiniciar el");
}

std::optional<pid_t> RunitServiceControl::MainPid(const std::string& name) {
  fs::path dir = ExistingDir(name);
  // A supervisor that died leaves its pid file behind; its number may since
  // belong to another process.
  if (!SupervisorRunning(dir)) return std::nullopt;
  std::optional<pid_t> pid = ReadPidFile(dir / "supervise" / "pid");
  if (!pid || !ProcessAlive(*pid)) return std::nullopt;
  return pid;
}

void RunitServiceControl::RequestStart(const std::string& name) { Sv("up", name, "iniciar el"); }

void RunitServiceControl::RequestContinue(const std::string& name) { Sv("cont", name, "continuar el"); }

void RunitServiceControl::RequestStop(const std::string& name) { Sv("down", name, "detener el"); }

}  // namespace orvex
