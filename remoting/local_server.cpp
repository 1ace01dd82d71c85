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

#include "platform/automation/automation_error.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/text.h"
#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"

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

std::string TooManyConnectionsText(size_t limit) {
  return "El servidor de automatización no admite más conexiones (máximo " + std::to_string(limit) +
         ")";
}

LocalAutomationServer::LocalAutomationServer(LocalServerOptions options)
    : options_(std::move(options)),
      settings_(CurrentLocalChannelSettings()),
      loop_(ThisThreadLoop()) {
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
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  MainLoop::Id wake_watch = loop_.Watch(wake_pipe_[0], MainLoop::kReadable, [this](uint32_t) {
    char bytes[64];
    while (read(wake_pipe_[0], bytes, sizeof bytes) > 0) {
    }
  });
  listen_watch_ =
      loop_.Watch(listen_fd_, MainLoop::kReadable, [this](uint32_t) { OnListenReady(); });
  std::optional<MainLoop::Id> idle_timer;
  if (options_.end_with_last_object) {
    // Started for a creator that never came.
    idle_timer = loop_.StartTimer(kIdleServerLimit, [this] {
      if (!had_connection_) idle_expired_ = true;
    });
  }
  try {
    loop_.RunUntil([this] { return Done(); });
  } catch (...) {
    loop_.Unwatch(wake_watch);
    if (idle_timer) loop_.StopTimer(*idle_timer);
    Close();
    throw;
  }
  loop_.Unwatch(wake_watch);
  if (idle_timer) loop_.StopTimer(*idle_timer);
  Close();
}

bool LocalAutomationServer::Done() {
  if (stop_ || idle_expired_) return true;
  return options_.end_with_last_object && LastObjectGone();
}

void LocalAutomationServer::OnListenReady() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        PauseAccepting();
      return;
    }
    uid_t peer;
    try {
      peer = PeerUid(fd);
    } catch (const std::exception&) {
      close(fd);
      continue;
    }
    // Only our own user's processes may use our objects.
    if (peer != geteuid()) {
      close(fd);
      continue;
    }
    if (connections_.size() >= settings_.max_connections) {
      Refuse(fd);
      continue;
    }
    std::shared_ptr<LocalConnection> connection =
        LocalConnection::Make(loop_, fd, LocalOptions(), settings_, settings_.call_back_deadline);
    connection->interpreter().SetObjectFactory(CreateForPeer);
    connection->OnClosed([this, fd] { connections_.erase(fd); });
    connections_[fd] = std::move(connection);
    had_connection_ = true;
  }
}

// Tells a peer beyond the limit why, in an error block, and closes it. The
// block is small enough for an empty socket buffer, so it never waits.
void LocalAutomationServer::Refuse(int fd) {
  TDataBlock block(kReplySignature | kActionError);
  std::u16string text = Utf8ToUtf16(TooManyConnectionsText(settings_.max_connections));
  uint8_t word[4];
  PutU32(word, VT_BSTR);
  block.Write(word, 4);
  PutU32(word, static_cast<uint32_t>(text.size()));
  block.Write(word, 4);
  for (char16_t c : text) {
    uint8_t unit[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    block.Write(unit, 2);
  }
  std::span<const uint8_t> bytes = block.GetStream();
  [[maybe_unused]] ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
}

// Out of descriptors: the pending peer stays in the backlog while we serve
// the connections we have, and accepting resumes shortly.
void LocalAutomationServer::PauseAccepting() {
  loop_.SetWatchEvents(listen_watch_, 0);
  loop_.StartTimer(settings_.accept_pause, [this] {
    if (listen_fd_ >= 0) loop_.SetWatchEvents(listen_watch_, MainLoop::kReadable);
  });
}

bool LocalAutomationServer::LastObjectGone() {
  size_t held = 0;
  for (const auto& [fd, connection] : connections_)
    held += connection->interpreter().StoredObjects();
  if (held > 0 || LiveObjectCount() > 0) {
    served_objects_ = true;
    return false;
  }
  // Nothing was ever served (a refused creation): the server has done its
  // part once its callers have gone.
  return served_objects_ || (had_connection_ && connections_.empty());
}

void LocalAutomationServer::Close() {
  if (listen_fd_ >= 0) {
    // The socket goes first, so a creator arriving now starts a new server.
    unlink(files_.socket.c_str());
    loop_.Unwatch(listen_watch_);
    close(listen_fd_);
    listen_fd_ = -1;
  }
  std::map<int, std::shared_ptr<LocalConnection>> connections;
  connections.swap(connections_);
  for (auto& [fd, connection] : connections) {
    connection->OnClosed(nullptr);
    connection->Close();
  }
  connections.clear();
  instance_lock_.reset();
}

}  // namespace orvex
