#include "remoting/local_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/automation/automation_error.h"
#include "platform/automation/class_registry.h"
#include "platform/main_loop.h"
#include "platform/program_trust.h"
#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "remoting/local_channel.h"
#include "remoting/local_connection.h"

extern char** environ;

namespace orvex {
namespace {

InterpreterOptions ClientOptions() {
  InterpreterOptions options;
  options.check_key.clear();
  options.synchronous = false;  // the server may call back what we hand it
  options.local_extensions = true;
  return options;
}

using Clock = MainLoop::Clock;

[[noreturn]] void StartFailure(const std::string& text) {
  throw AutomationError(kHrServerExecFailure, text);
}

std::string NoAnswerText(const std::string& program) {
  return "El servidor de automatización no respondió: " + program;
}

// A server program this thread started: its process group ends with it
// when we give up on it.
struct StartedServer {
  pid_t group = -1;
  std::shared_ptr<std::atomic<bool>> ended;

  void EndGroup() const {
    if (group > 0 && !*ended) ::kill(-group, SIGKILL);
  }
};

// Our end of one server program's socket, on this thread's loop. A call
// back of the server that arrives while we wait for a reply runs inside the
// wait, as every other event of the loop does.
struct ClientConnection {
  std::shared_ptr<LocalConnection> link;
  std::optional<StartedServer> started;
};

struct Connections {
  // By the program path as the registry gives it.
  std::map<std::string, ClientConnection> by_socket;
  // Retired connections stay allocated while a proxy may still reach them.
  std::vector<std::shared_ptr<LocalConnection>> retired;
};

// Connections belong to the thread whose loop serves them. The loop is made
// first so that, at thread or program exit, it outlives the connections
// whose ends it watches (thread-local objects end in reverse order).
Connections& ThreadConnections() {
  ThisThreadLoop();
  thread_local Connections connections;
  return connections;
}

// Waits in the loop (serving it) for `ready`, checking every few
// milliseconds; false when `deadline` passed first.
bool WaitServing(const std::function<bool()>& ready, Clock::time_point deadline) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  MainLoop& loop = ThisThreadLoop();
  for (;;) {
    if (ready()) return true;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    loop.RunUntil([] { return false; }, std::min(deadline, now + kStep));
  }
}

// Starts `program` with "-EMBEDDING" in a session and process group of its
// own; a detached thread reaps it and tells whether it has ended.
StartedServer StartServer(const std::filesystem::path& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args{program.string(), "-EMBEDDING"};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    StartFailure("No se pudo iniciar el servidor de automatización " + program.string() + " (" +
                 std::strerror(rc) + ")");
  }
  StartedServer started{pid, std::make_shared<std::atomic<bool>>(false)};
  std::thread([pid, ended = started.ended] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *ended = true;
  }).detach();
  return started;
}

int WaitForSocket(const LocalServerFiles& files, const std::string& program,
                  const StartedServer& started, const LocalChannelSettings& settings) {
  int fd = -1;
  bool ready = WaitServing(
      [&] {
        fd = ConnectLocal(files.socket);
        return fd >= 0 || *started.ended;
      },
      Clock::now() + settings.server_start_deadline);
  if (fd >= 0) return fd;
  if (ready) StartFailure("El servidor de automatización terminó sin atender: " + program);
  started.EndGroup();
  StartFailure(NoAnswerText(program));
}

// Takes the program's start lock, waiting at most the setting for a creator
// that holds it.
std::unique_ptr<FileLock> TakeStartLock(const LocalServerFiles& files, const std::string& program,
                                        const LocalChannelSettings& settings) {
  std::unique_ptr<FileLock> lock;
  bool taken = WaitServing(
      [&] {
        lock = std::make_unique<FileLock>(files.start_lock, /*try_only=*/true);
        return lock->held();
      },
      Clock::now() + settings.start_lock_deadline);
  if (!taken) {
    StartFailure(
        "Tiempo de espera agotado esperando el bloqueo de arranque del servidor de "
        "automatización " +
        program + " (" + files.start_lock.string() + ")");
  }
  return lock;
}

// Connects to the program's server, starting it once under the start lock
// when the program file passes the trust rule.
ClientConnection ConnectOrStart(const std::string& program, const LocalChannelSettings& settings) {
  LocalServerFiles files = LocalServerFilesFor(program);
  std::optional<std::chrono::milliseconds> reply_timeout;
  if (settings.reply_timeout.count() > 0) reply_timeout = settings.reply_timeout;
  auto wrap = [&](int fd) {
    return LocalConnection::Make(ThisThreadLoop(), fd, ClientOptions(), settings, reply_timeout);
  };
  int fd = ConnectLocal(files.socket);
  if (fd >= 0) return {wrap(fd), std::nullopt};
  std::unique_ptr<FileLock> lock = TakeStartLock(files, program, settings);
  fd = ConnectLocal(files.socket);
  if (fd >= 0) return {wrap(fd), std::nullopt};
  ProgramTrust trust = CheckProgramToRun(program, geteuid());
  if (!trust.ok) throw AutomationError(kHrAccessDenied, trust.Message(program));
  StartedServer started = StartServer(trust.resolved);
  fd = WaitForSocket(files, program, started, settings);
  return {wrap(fd), started};
}

ClientConnection& ConnectionFor(const std::string& program, const LocalChannelSettings& settings) {
  Connections& all = ThreadConnections();
  const std::string& key = program;
  auto it = all.by_socket.find(key);
  if (it != all.by_socket.end()) {
    if (it->second.link->IsOpen()) return it->second;
    all.retired.push_back(it->second.link);
    all.by_socket.erase(it);
  }
  return all.by_socket[key] = ConnectOrStart(program, settings);
}

AutomationError Disconnected(const std::string& text) {
  return AutomationError(kHrDisconnected, text);
}

// One creation call, within the creation deadline.
DispatchPtr CreateOn(ClientConnection& connection, const std::string& program,
                     const std::string& name, const LocalChannelSettings& settings) {
  std::shared_ptr<LocalConnection> link = connection.link;
  std::optional<std::chrono::milliseconds> usual = link->CallDeadline();
  link->SetCallDeadline(settings.create_deadline);
  struct Restore {
    LocalConnection& link;
    std::optional<std::chrono::milliseconds> usual;
    ~Restore() { link.SetCallDeadline(usual); }
  } restore{*link, usual};
  try {
    return link->interpreter().RemoteCreateObject(name);
  } catch (const EInterpreterError& e) {
    if (link->IsOpen()) throw AutomationError(kHrFail, e.what());
    // The creation call ran out of time: a server we started goes with it.
    if (connection.started) connection.started->EndGroup();
    throw AutomationError(kHrServerExecFailure, NoAnswerText(program));
  } catch (const AutomationError&) {
    throw;
  } catch (const std::exception& e) {
    if (link->IsOpen()) throw AutomationError(kHrFail, e.what());
    throw Disconnected(e.what());
  }
}

}  // namespace

DispatchPtr CreateFromLocalServer(const std::string& program_path, const std::string& name) {
  LocalChannelSettings settings = CurrentLocalChannelSettings();
  // A server that was ending as we connected closes on us; the second try
  // starts a new one.
  for (int attempt = 0;; ++attempt) {
    ClientConnection& connection = ConnectionFor(program_path, settings);
    try {
      return CreateOn(connection, program_path, name, settings);
    } catch (const AutomationError& e) {
      if (e.code() != kHrDisconnected || attempt > 0) throw;
    }
  }
}

DispatchPtr CreateAutomationObject(std::string_view name) {
  if (ClassRegistry::Instance().Find(name)) return ClassRegistry::Instance().Create(name);
  std::optional<ServerClass> server = FindServerClass(name);
  if (!server || server->server_path.empty()) {
    throw AutomationError(kHrClassNotRegistered, "Clase no registrada: " + std::string(name));
  }
  return CreateFromLocalServer(server->server_path, server->clsid);
}

void CloseLocalConnections() {
  Connections& all = ThreadConnections();
  for (auto& [socket, connection] : all.by_socket) {
    connection.link->Close();
    all.retired.push_back(connection.link);
  }
  all.by_socket.clear();
}

}  // namespace orvex
