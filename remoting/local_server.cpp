#include "remoting/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

// The peer may create a class only as any other peer may: when the class's
// entry under HKEY_CLASSES_ROOT holds the check value (what "/regserver"
// writes), and only a class of this process that is not hidden.
InterpreterOptions LocalOptions() {
  InterpreterOptions options;
  options.check_key = kDefaultCheckValue;
  options.synchronous = false;
  options.local_extensions = true;
  return options;
}

// Makes a class of this process for the peer; null (the interpreter's "Object
// not available") when this process has no such visible class.
DispatchPtr CreateForPeer(const std::string& clsid) {
  try {
    return ClassRegistry::Instance().Create(clsid, /*from_outside=*/true);
  } catch (const AutomationError& e) {
    if (e.code() == kHrClassNotRegistered) return nullptr;
    throw;
  }
}

[[noreturn]] void SystemFailure(const std::string& what) {
  throw std::runtime_error(what + " (" + std::strerror(errno) + ")");
}

}  // namespace

// One accepted peer: its channel, and the interpreter that owns the
// references handed to it. While a member of ours waits for a call back, the
// channel reads this connection only, handing the peer's requests on.
class LocalAutomationServer::Connection {
 public:
  explicit Connection(int fd) : channel_(fd), interpreter_(channel_, LocalOptions()) {
    channel_.SetInterpreter(&interpreter_);
    interpreter_.SetObjectFactory(CreateForPeer);
  }
  ~Connection() {
    channel_.SetInterpreter(nullptr);
    interpreter_.ConnectionLost();
  }

  BlockChannel& channel() { return channel_; }
  TDataBlockInterpreter& interpreter() { return interpreter_; }

 private:
  BlockChannel channel_;
  TDataBlockInterpreter interpreter_;
};

LocalAutomationServer::LocalAutomationServer(LocalServerOptions options) : options_(std::move(options)) {
  if (options_.program_path.empty()) options_.program_path = OwnProgramPath();
  files_ = LocalServerFilesFor(options_.program_path);
}

LocalAutomationServer::~LocalAutomationServer() {
  Close();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool LocalAutomationServer::Start() {
  // A server that is ending still holds the instance lock for a moment after
  // its socket is gone; wait for it rather than refuse to serve.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto lock = std::make_unique<FileLock>(files_.instance_lock, /*try_only=*/true);
    if (lock->held()) {
      instance_lock_ = std::move(lock);
      break;
    }
    int fd = ConnectLocal(files_.socket);
    if (fd >= 0) {
      close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!instance_lock_) return false;

  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) SystemFailure("No se pudo crear una tubería");
  unlink(files_.socket.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) SystemFailure("No se pudo crear un socket local");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = files_.socket.string();
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("Ruta de socket demasiado larga: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(listen_fd_, 64) != 0) {
    SystemFailure("No se pudo abrir el socket " + path);
  }
  return true;
}

void LocalAutomationServer::Stop() {
  stop_ = true;
  if (wake_pipe_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &byte, 1);
  }
}

void LocalAutomationServer::Run() {
  if (listen_fd_ < 0) throw std::logic_error("LocalAutomationServer::Run sin Start");
  while (!stop_) {
    std::vector<pollfd> fds{{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, connection] : connections_) fds.push_back({fd, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), IdleLimitMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      SystemFailure("Error esperando en el canal local");
    }
    if (ready == 0) break;  // started for a creator that never came
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = connections_.find(fds[i].fd);
      if (it != connections_.end() && !Serve(*it->second)) connections_.erase(it);
    }
    if (options_.end_with_last_object && LastObjectGone()) break;
  }
  Close();
}

void LocalAutomationServer::Accept() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  uid_t peer;
  try {
    peer = PeerUid(fd);
  } catch (const std::exception&) {
    close(fd);
    return;
  }
  // Only our own user's processes may use our objects.
  if (peer != geteuid()) {
    close(fd);
    return;
  }
  connections_[fd] = std::make_unique<Connection>(fd);
  had_connection_ = true;
}

bool LocalAutomationServer::Serve(Connection& connection) {
  try {
    return connection.channel().ServeOne(0) && connection.channel().IsOpen();
  } catch (const std::exception&) {
    // A broken block or stream ends this connection only.
    return false;
  }
}

bool LocalAutomationServer::LastObjectGone() {
  size_t held = 0;
  for (const auto& [fd, connection] : connections_) held += connection->interpreter().StoredObjects();
  if (held > 0 || LiveObjectCount() > 0) {
    served_objects_ = true;
    return false;
  }
  // Nothing was ever served (a refused creation): the server has done its
  // part once its callers have gone.
  return served_objects_ || (had_connection_ && connections_.empty());
}

int LocalAutomationServer::IdleLimitMs() const {
  if (!options_.end_with_last_object || had_connection_) return -1;
  return static_cast<int>(std::chrono::milliseconds(kIdleServerLimit).count());
}

void LocalAutomationServer::Close() {
  if (listen_fd_ >= 0) {
    // The socket goes first, so a creator arriving now starts a new server.
    unlink(files_.socket.c_str());
    close(listen_fd_);
    listen_fd_ = -1;
  }
  connections_.clear();
  instance_lock_.reset();
}

}  // namespace orvex
