#include "sysinfo/protocol/sysinfo_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/tcp_peer.h"

namespace orvex {

namespace {

// How often the accept loop wakes to join the threads of finished calls
// (also while no call comes in).
constexpr int kReapIntervalMs = 500;
// How long accepting pauses when the process is out of descriptors.
constexpr int kAcceptPauseMs = 200;
// Stack of a connection thread: 1 MiB, ample for the handlers. The default
// 8 MiB stacks overflow the C library's cache of stacks when a few calls
// overlap, and every call then pays for mapping a new one.
constexpr size_t kConnectionStack = 1u << 20;

// Starts `main(arg)` on a new joinable thread with the connection stack.
bool StartThread(pthread_t& thread, void* (*main)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStack);
  bool ok = pthread_create(&thread, &attr, main, arg) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

std::string Where(const Message& m) { return m.service + "." + m.name; }

// The count of the callers whose uid the kernel does not tell.
constexpr int64_t kUnknownCaller = -1;

int64_t UserKey(std::optional<uid_t> uid) { return uid ? int64_t{*uid} : kUnknownCaller; }

std::string UserText(std::optional<uid_t> uid) {
  return uid ? "el usuario " + std::to_string(*uid) : "un usuario desconocido";
}

}  // namespace

SysInfoServerOptions ServerOptionsFrom(const SysInfoSettings& settings) {
  SysInfoServerOptions options;
  options.listen_address = settings.listen_address;
  options.port = settings.port;
  options.key = settings.cipher_key;
  options.request_timeout = std::chrono::seconds(settings.request_timeout_seconds);
  options.max_connections_per_user = settings.max_connections_per_user;
  options.max_request_size = settings.max_request_kb * 1024;
  options.bytes_in_flight = settings.bytes_in_flight_mb * 1024 * 1024;
  return options;
}

SysInfoServer::SysInfoServer(SysInfoServerOptions options)
    : options_(std::move(options)), budget_(options_.bytes_in_flight) {}

SysInfoServer::~SysInfoServer() { Stop(); }

void SysInfoServer::Handle(std::string_view service, std::string_view operation,
                           SysInfoHandler handler) {
  if (FindOperation(service, operation) == nullptr) {
    throw MessageError("Operación desconocida: " + std::string(service) + "." +
                       std::string(operation) + ".");
  }
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  handlers_[{std::string(service), std::string(operation)}] = std::move(handler);
}

SysInfoHandler SysInfoServer::FindHandler(const std::string& service,
                                          const std::string& operation) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  auto found = handlers_.find({service, operation});
  return found == handlers_.end() ? SysInfoHandler() : found->second;
}

void SysInfoServer::Start() {
  if (running_) return;
  Socket listener = ListenTcp(options_.listen_address, options_.port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int freed = wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (freed < 0) {
    if (wake >= 0) ::close(wake);
    throw ChannelError("No fue posible iniciar el servidor (eventfd).");
  }
  listener_ = std::move(listener);
  wake_fd_ = wake;
  freed_fd_ = freed;
  bound_port_ = LocalPort(listener_.fd());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    serving_ = 0;
    per_user_.clear();
  }
  running_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void SysInfoServer::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_) {
      if (c->socket.valid()) ::shutdown(c->socket.fd(), SHUT_RDWR);
    }
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
  accept_thread_.join();

  std::list<std::unique_ptr<Connection>> remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remaining.swap(connections_);
  }
  for (auto& c : remaining) pthread_join(c->thread, nullptr);

  listener_.Close();
  ::close(wake_fd_);
  wake_fd_ = -1;
  ::close(freed_fd_);
  freed_fd_ = -1;
  bound_port_ = 0;
  running_ = false;
}

void SysInfoServer::AcceptLoop() {
  bool was_at_limit = false;
  for (;;) {
    ReapFinished();
    // At the limit the listener is left alone: new callers wait in the
    // listen queue, and the loop waits for a call to end, instead of
    // accepting connections only to close them.
    const bool at_limit = AtLimit();
    if (at_limit && !was_at_limit) {
      Log("Servicio de Información del Sistema: se alcanzó el límite de conexiones "
          "simultáneas; las nuevas esperan su turno.");
    }
    was_at_limit = at_limit;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {at_limit ? freed_fd_ : listener_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, kReapIntervalMs);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (n <= 0 || (fds[1].revents & POLLIN) == 0) continue;
    if (at_limit) {
      uint64_t count = 0;
      ssize_t ignored = ::read(freed_fd_, &count, sizeof count);
      (void)ignored;
      continue;
    }
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(Socket(fd));
    } else if (int err = errno; err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: the pending connection stays in the
      // queue, so pause instead of spinning on it (Stop still wakes us).
      Log("Servicio de Información del Sistema: no fue posible aceptar una conexión (error " +
          std::to_string(err) + ").");
      pollfd wake{wake_fd_, POLLIN, 0};
      ::poll(&wake, 1, kAcceptPauseMs);
    }
  }
}

size_t SysInfoServer::serving() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serving_;
}

bool SysInfoServer::AtLimit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serving_ >= options_.max_connections;
}

void SysInfoServer::Admit(Socket socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  auto connection = std::make_unique<Connection>();
  connection->server = this;
  connection->socket = std::move(socket);
  connection->accepted = Clock::now();
  Connection& c = *connection;
  if (!StartThread(c.thread, &SysInfoServer::ConnectionMain, &c)) {
    Log("Servicio de Información del Sistema: no fue posible atender una conexión.");
    return;
  }
  connections_.push_back(std::move(connection));
  ++serving_;
}

void* SysInfoServer::ConnectionMain(void* connection) {
  auto* c = static_cast<Connection*>(connection);
  c->server->Serve(*c);
  return nullptr;
}

void SysInfoServer::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // A thread that is done but not yet scheduled to finish is left for a
      // later round: the accept loop never waits for one.
      if ((*it)->done && pthread_tryjoin_np((*it)->thread, nullptr) == 0) {
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
  }
}

void SysInfoServer::Serve(Connection& connection) {
  // The caller is known before a byte is read, so that a user's place is
  // taken (or refused) at once.
  std::optional<uid_t> uid = TcpPeerUid(connection.socket.fd());
  if (EnterUser(uid)) {
    Exchange(connection, uid);
    LeaveUser(uid);
  }
  Finish(connection);
}

void SysInfoServer::Exchange(Connection& connection, std::optional<uid_t> uid) {
  try {
    Channel channel(connection.socket.fd(), options_.key, Direction::kToClient,
                    options_.io_timeout);
    ReceiveLimits limits{options_.max_request_size,
                         connection.accepted + options_.request_timeout, &budget_};
    std::string bytes;
    if (channel.Receive(bytes, limits)) {
      bool answer_needed = true;
      Message answer = Dispatch(uid, bytes, answer_needed);
      if (answer_needed) channel.Send(EncodeMessage(answer));
    }
  } catch (const std::exception& e) {
    Log(std::string("Servicio de Información del Sistema: conexión cerrada: ") + e.what());
  }
}

bool SysInfoServer::EnterUser(std::optional<uid_t> uid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    UserCount& count = per_user_[UserKey(uid)];
    if (count.connections < options_.max_connections_per_user) {
      ++count.connections;
      return true;
    }
    if (count.logged) return false;
    count.logged = true;
  }
  Log("Servicio de Información del Sistema: " + UserText(uid) + " alcanzó el límite de " +
      std::to_string(options_.max_connections_per_user) +
      " conexiones simultáneas; se cierran las siguientes.");
  return false;
}

void SysInfoServer::LeaveUser(std::optional<uid_t> uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = per_user_.find(UserKey(uid));
  if (found == per_user_.end()) return;
  UserCount& count = found->second;
  if (--count.connections == 0) {
    per_user_.erase(found);
  } else if (count.connections < options_.max_connections_per_user) {
    count.logged = false;  // the next time it reaches the limit is logged again
  }
}

void SysInfoServer::Finish(Connection& connection) {
  // Closed here rather than when reaped, so a one-way caller waiting for the
  // close is let go at once; under the lock so Stop never touches a reused fd.
  // From here on the connection no longer counts against the limit.
  std::lock_guard<std::mutex> lock(mutex_);
  connection.socket.Close();
  connection.done = true;
  if (serving_-- == options_.max_connections) {
    uint64_t one = 1;
    ssize_t ignored = ::write(freed_fd_, &one, sizeof one);
    (void)ignored;
  }
}

Message SysInfoServer::Dispatch(std::optional<uid_t> uid, const std::string& bytes,
                                bool& answer_needed) {
  Message request;
  try {
    request = DecodeMessage(bytes);
  } catch (const MessageError& e) {
    Log(std::string("Servicio de Información del Sistema: petición no válida: ") + e.what());
    return MakeErrorResponse("", "", kInvalidMessageClass, e.what());
  }
  if (request.kind != MessageKind::kRequest && request.kind != MessageKind::kOneWayRequest) {
    return MakeErrorResponse("", "", kInvalidMessageClass, "Se esperaba una petición.");
  }
  answer_needed = request.kind == MessageKind::kRequest;

  if (!uid) {
    Log("Servicio de Información del Sistema: " + Where(request) + ": " +
        std::string(kUnknownCallerText));
    return MakeErrorResponse(request.service, request.name, kAccessDeniedClass,
                             kUnknownCallerText);
  }
  SysInfoHandler handler = FindHandler(request.service, request.name);
  if (!handler) {
    return MakeErrorResponse(request.service, request.name, kGenericErrorClass,
                             "Operación no disponible: " + Where(request) + ".");
  }
  CallContext context{*uid, request.service, request.name};
  try {
    std::vector<Value> values = handler(context, ValuesOf(request));
    if (!answer_needed) return {};
    return MakeResponse(request.service, request.name, std::move(values));
  } catch (const SysInfoError& e) {
    return MakeErrorResponse(request.service, request.name, e.error_class(), e.what());
  } catch (const std::exception& e) {
    return MakeErrorResponse(request.service, request.name, kGenericErrorClass, e.what());
  } catch (...) {
    return MakeErrorResponse(request.service, request.name, kGenericErrorClass,
                             "Error desconocido en el Servicio de Información del Sistema.");
  }
}

void SysInfoServer::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

}  // namespace orvex
