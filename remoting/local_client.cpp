#include "remoting/local_client.h"

#include <fcntl.h>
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

#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "remoting/local_channel.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/class_registry.h"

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

// Our end of one server program's socket. Calls from several threads take
// turns; a call back of the server that arrives while we wait for a reply
// runs on the waiting thread and may call the server again (the lock is
// re-entrant).
class ClientConnection : public ISendDataBlock {
 public:
  explicit ClientConnection(int fd) : channel_(fd), interpreter_(*this, ClientOptions()) {
    channel_.SetInterpreter(&interpreter_);
    // Nothing of ours is created on the server's request.
    interpreter_.SetObjectFactory([](const std::string&) { return DispatchPtr(); });
  }
  ~ClientConnection() override {
    channel_.SetInterpreter(nullptr);
    interpreter_.ConnectionLost();
  }

  std::optional<TDataBlock> SendRequest(TDataBlock& block, bool wait_for_result) override {
    std::lock_guard lock(mutex_);
    if (!channel_.IsOpen()) throw Broken();
    try {
      return channel_.SendRequest(block, wait_for_result);
    } catch (const std::exception&) {
      if (!channel_.IsOpen()) throw Broken();
      throw;
    }
  }

  DispatchPtr Create(const std::string& name) {
    std::lock_guard lock(mutex_);
    return interpreter_.RemoteCreateObject(name);
  }

  bool broken() { return !channel_.IsOpen(); }

  // Ends the connection: proxies die, the server releases our references.
  void Retire() {
    std::lock_guard lock(mutex_);
    channel_.Close();
  }

 private:
  static AutomationError Broken() {
    return AutomationError(kHrDisconnected, "Se perdió la conexión con el servidor de automatización");
  }

  std::recursive_mutex mutex_;
  BlockChannel channel_;
  TDataBlockInterpreter interpreter_;
};

struct Connections {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ClientConnection>> by_socket;
  // Retired connections stay allocated: a proxy of theirs on another thread
  // may still be on its way into them.
  std::vector<std::shared_ptr<ClientConnection>> retired;
};

Connections& AllConnections() {
  static Connections* connections = new Connections;
  return *connections;
}

[[noreturn]] void StartFailure(const std::string& text) {
  throw AutomationError(kHrServerExecFailure, text);
}

// Starts `program` with "-EMBEDDING" in a session of its own; a detached
// thread reaps it and tells whether it has ended.
std::shared_ptr<std::atomic<bool>> StartServer(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args{program, "-EMBEDDING"};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    StartFailure("No se pudo iniciar el servidor de automatización " + program + " (" +
                 std::strerror(rc) + ")");
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([pid, ended] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *ended = true;
  }).detach();
  return ended;
}

int WaitForSocket(const LocalServerFiles& files, const std::string& program,
                  const std::atomic<bool>& ended) {
  auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
  for (;;) {
    int fd = ConnectLocal(files.socket);
    if (fd >= 0) return fd;
    if (ended) StartFailure("El servidor de automatización terminó sin atender: " + program);
    if (std::chrono::steady_clock::now() > deadline) {
      StartFailure("El servidor de automatización no respondió: " + program);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Connects to the program's server, starting it once under the start lock.
int ConnectOrStart(const std::string& program) {
  LocalServerFiles files = LocalServerFilesFor(program);
  int fd = ConnectLocal(files.socket);
  if (fd >= 0) return fd;
  FileLock lock(files.start_lock);
  fd = ConnectLocal(files.socket);
  if (fd >= 0) return fd;
  auto ended = StartServer(program);
  return WaitForSocket(files, program, *ended);
}

std::shared_ptr<ClientConnection> ConnectionFor(const std::string& program) {
  Connections& all = AllConnections();
  std::lock_guard lock(all.mutex);
  std::string key = LocalServerFilesFor(program).socket.string();
  auto it = all.by_socket.find(key);
  if (it != all.by_socket.end()) {
    if (!it->second->broken()) return it->second;
    it->second->Retire();
    all.retired.push_back(it->second);
    all.by_socket.erase(it);
  }
  auto connection = std::make_shared<ClientConnection>(ConnectOrStart(program));
  all.by_socket[key] = connection;
  return connection;
}

}  // namespace

DispatchPtr CreateFromLocalServer(const std::string& program_path, const std::string& name) {
  // A server that was ending as we connected closes on us; the second try
  // starts a new one.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<ClientConnection> connection = ConnectionFor(program_path);
    try {
      return connection->Create(name);
    } catch (const AutomationError& e) {
      if (e.code() != kHrDisconnected || attempt > 0) throw;
    } catch (const std::exception& e) {
      if (!connection->broken()) throw AutomationError(kHrFail, e.what());
      if (attempt > 0) throw AutomationError(kHrDisconnected, e.what());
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
  Connections& all = AllConnections();
  std::lock_guard lock(all.mutex);
  for (auto& [socket, connection] : all.by_socket) {
    connection->Retire();
    all.retired.push_back(connection);
  }
  all.by_socket.clear();
}

}  // namespace orvex
