#include "remoting/SConnect_DV.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/automation/class_registry.h"

namespace orvex {

namespace {

std::string SystemText(int error) { return std::strerror(error); }

[[noreturn]] void ConnectFailed(const std::string& machine, int port, const std::string& why) {
  throw ESocketConnectionError("No fue posible conectar con " + machine + ":" + std::to_string(port) + " (" +
                               why + ")");
}

// A blocking stream socket connected to `machine`:`port`.
int ConnectTcp(const std::string& machine, int port, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(machine.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) ConnectFailed(machine, port, ::gai_strerror(rc));
  int error = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int c;
    do {
      c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (c != 0 && errno == EINTR);
    if (c != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) ConnectFailed(machine, port, SystemText(error));
  // One request, one reply: nothing is gained by holding small blocks back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True for the errors after which the stream is closed or out of step.
bool IsBrokenStream(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ESocketConnectionError&) {
    return true;
  } catch (const EDataBlockError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool Accepts(std::initializer_list<uint32_t> accepted, uint32_t message) {
  for (uint32_t m : accepted) {
    if (m == message) return true;
  }
  return false;
}

// "10.1.2.3", "10.1.2.3:211": the leading run of digits and dots holds
// exactly three dots.
bool LooksLikeAddress(const std::string& machine) {
  int dots = 0;
  for (char c : machine) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      break;
    }
  }
  return dots == 3;
}

}  // namespace

// ---------------------------------------------------------------- TSocketTransport

TSocketTransport::~TSocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

int TSocketTransport::GetReadEvent() { return fd_; }

void TSocketTransport::SetConnected(bool value) {
  if (!value) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (fd_ >= 0) return;
  if (Address.empty() && Host.empty()) throw ESocketConnectionError(kNoAddressSpecified);
  fd_ = Address.empty() ? ConnectTcp(Host, Port, false) : ConnectTcp(Address, Port, true);
}

IDataIntercept* TSocketTransport::Interceptor() {
  if (intercept_tried_ || InterceptGUID.empty()) return intercept_;
  intercept_tried_ = true;
  try {
    DispatchPtr object = ClassRegistry::Instance().Create(InterceptGUID);
    intercept_ = dynamic_cast<IDataIntercept*>(object.get());
    if (intercept_ != nullptr) intercept_object_ = std::move(object);
  } catch (...) {
    // Without its interceptor a block passes unchanged.
    intercept_ = nullptr;
  }
  return intercept_;
}

std::optional<TDataBlock> TSocketTransport::ReceiveBlock(bool wait_for_input, int32_t context) {
  if (fd_ < 0) throw ESocketConnectionError(kErrorReadingFromSocket);
  timespec limit{0, 1000};  // only looking: one microsecond
  timespec* timeout = &limit;
  if (wait_for_input) {
    if (ReplyTimeout > 0) {
      limit = {ReplyTimeout / 1000, static_cast<long>(ReplyTimeout % 1000) * 1000000L};
    } else {
      timeout = nullptr;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::ppoll(&p, 1, timeout, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw ESocketConnectionError(SystemText(errno));
  if (n == 0) return std::nullopt;
  ReadBlockResult in = ReadBlock(fd_, Limits, 0);
  if (in.status == ReadBlockStatus::kClosed) throw ESocketConnectionError(kErrorReadingFromSocket);
  if (in.status == ReadBlockStatus::kNothing) return std::nullopt;
  if (IDataIntercept* intercept = Interceptor()) intercept->DecodeIncoming(in.block);
  return std::move(in.block);
}

int32_t TSocketTransport::SendBlock(TDataBlock& block) {
  if (fd_ < 0) throw ESocketConnectionError(kConnectionNotOpen);
  if (IDataIntercept* intercept = Interceptor()) intercept->EncodeOutgoing(block);
  WriteBlock(fd_, block, Limits);
  return 0;
}

// ---------------------------------------------------------------- TMessageQueue

TMessageQueue::TMessageQueue() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::runtime_error("No fue posible crear la cola de mensajes: " + SystemText(errno));
}

TMessageQueue::~TMessageQueue() { ::close(wake_fd_); }

void TMessageQueue::Post(TransportMessage message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  changed_.notify_all();
}

std::optional<TransportMessage> TMessageQueue::Take(std::initializer_list<uint32_t> accepted, int timeout_ms) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (!Accepts(accepted, it->message)) continue;
      TransportMessage found = std::move(*it);
      messages_.erase(it);
      if (messages_.empty()) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
      return found;
    }
    if (ended_) return std::nullopt;
    if (timeout_ms <= 0) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return std::nullopt;
    }
  }
}

std::optional<TransportMessage> TMessageQueue::TakeAny() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  TransportMessage found = std::move(messages_.front());
  messages_.pop_front();
  if (messages_.empty()) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  return found;
}

void TMessageQueue::MarkEnded() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool TMessageQueue::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void TMessageQueue::Reset() {
  std::lock_guard lock(mutex_);
  messages_.clear();
  ended_ = false;
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

// ---------------------------------------------------------------- TTransportThread

TTransportThread::TTransportThread(std::unique_ptr<ITransport> transport, std::shared_ptr<TMessageQueue> window)
    : transport_(std::move(transport)), window_(std::move(window)) {
  thread_ = std::thread([this] { Execute(); });
}

TTransportThread::~TTransportThread() {
  if (thread_.joinable()) Stop(0);
}

void TTransportThread::WaitStarted() {
  started_.acquire();
  if (start_error_) std::rethrow_exception(start_error_);
}

void TTransportThread::PostThreadMessage(TransportMessage message) { queue_.Post(std::move(message)); }

void TTransportThread::Terminate() { terminated_ = true; }

bool TTransportThread::Stop(int limit_ms) {
  Terminate();
  TransportMessage wake;
  wake.message = kWakeThread;
  PostThreadMessage(std::move(wake));
  if (!thread_.joinable()) return true;
  // The thread only ever blocks in its wait, which the message ends, or
  // inside one block, which the transport's I/O time-out bounds.
  if (limit_ms <= 0) {
    ended_.acquire();
  } else if (!ended_.try_acquire_for(std::chrono::milliseconds(limit_ms))) {
    std::lock_guard<std::mutex> lock(end_mutex_);
    if (state_ == kRunning) {
      // Detached before the thread can see it is orphaned and delete itself.
      state_ = kOrphaned;
      thread_.detach();
      return false;
    }
  }
  thread_.join();
  return true;
}

void TTransportThread::Finish() {
  {
    std::lock_guard<std::mutex> lock(end_mutex_);
    if (state_ == kRunning) {
      state_ = kEnded;
      ended_.release();
      return;
    }
  }
  delete this;  // Stop gave up on it: nobody else holds it any more
}

void TTransportThread::Execute() {
  try {
    transport_->SetConnected(true);
  } catch (...) {
    start_error_ = std::current_exception();
  }
  started_.release();
  if (!start_error_) Loop();
  try {
    transport_->SetConnected(false);
  } catch (...) {
  }
  transport_.reset();
  holds_transport_ = false;
  if (hooked_) window_->MarkEnded();
  Finish();
}

void TTransportThread::Loop() {
  while (!terminated_ && transport_ != nullptr && transport_->GetConnected()) {
    try {
      pollfd fds[2] = {{transport_->GetReadEvent(), POLLIN, 0}, {queue_.WakeDescriptor(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ESocketConnectionError(SystemText(errno));
      if (fds[0].revents != 0) {
        std::optional<TDataBlock> block = transport_->ReceiveBlock(false, 0);
        if (block) {
          TransportMessage received;
          received.message = kBlockReceived;
          received.block = std::move(block);
          window_->Post(std::move(received));
        }
      }
      while (!terminated_ && transport_ != nullptr) {
        std::optional<TransportMessage> message = queue_.TakeAny();
        if (!message) break;
        HandleThreadMessage(*message);
      }
    } catch (const std::exception&) {
      // A broken stream (or one out of step after a bad header) is closed,
      // which ends the loop; the waiting caller gets the error.
      TransportMessage failure;
      failure.message = kTransportError;
      failure.error = std::current_exception();
      if (IsBrokenStream(failure.error) && transport_ != nullptr) transport_->SetConnected(false);
      window_->Post(std::move(failure));
    }
  }
}

void TTransportThread::HandleThreadMessage(TransportMessage& message) {
  switch (message.message) {
    case kTransportSend: {
      transport_->SendBlock(*message.block);
      // An awaited reply arrives through the read event like any block, so
      // the thread never blocks outside its wait and always hears Stop.
      if (message.wparam != 1) {
        TransportMessage sent;
        sent.message = kBlockSent;
        window_->Post(std::move(sent));
      }
      break;
    }
    case kSwapTransport:
      transport_ = std::move(message.transport);
      holds_transport_ = transport_ != nullptr;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- TStreamedConnection

TStreamedConnection::TStreamedConnection() = default;

TStreamedConnection::~TStreamedConnection() {
  try {
    if (app_server_ || transport_ || thread_) DoDisconnect();
  } catch (...) {
  }
  thread_.reset();
  interpreter_.reset();
}

void TStreamedConnection::SetSupportCallbacks(bool value) {
  if (value == support_callbacks_) return;
  SetConnected(false);
  support_callbacks_ = value;
  // The interpreter's mode is fixed when it is made.
  interpreter_.reset();
}

TDataBlockInterpreter& TStreamedConnection::Interpreter() {
  if (!interpreter_) {
    InterpreterOptions options;
    options.check_key = "Sockets";
    options.synchronous = !support_callbacks_;
    interpreter_ = std::make_unique<TDataBlockInterpreter>(*this, options);
    interpreter_->SetObjectFactory([](const std::string& clsid) -> DispatchPtr {
      try {
        return ClassRegistry::Instance().Create(clsid, true);
      } catch (...) {
        return nullptr;
      }
    });
  }
  return *interpreter_;
}

void TStreamedConnection::CheckThreadEnded() {
  if (thread_ && window_ && window_->Ended()) Drop();
}

bool TStreamedConnection::Connected() {
  CheckThreadEnded();
  if (!app_server_) return false;
  if (support_callbacks_) return thread_ != nullptr;
  return transport_ != nullptr && transport_->GetConnected();
}

DispatchPtr TStreamedConnection::AppServer() {
  CheckThreadEnded();
  return app_server_;
}

void TStreamedConnection::SetConnected(bool value) {
  if (value) {
    if (Connected()) return;
    if (transport_ || thread_) DoDisconnect();
    DoConnect();
  } else if (app_server_ || transport_ || thread_) {
    DoDisconnect();
  }
}

std::string TStreamedConnection::ServerIdentity() const { return !ServerGUID.empty() ? ServerGUID : ServerName; }

void TStreamedConnection::DoConnect() {
  std::string identity = ServerIdentity();
  if (identity.empty()) {
    throw std::runtime_error("Cannot connect, " + Name + " must contain a valid ServerName or ServerGUID");
  }
  StartTransport();
  try {
    DispatchPtr server = Interpreter().RemoteCreateObject(identity);
    if (server == nullptr) throw EInterpreterError("El servidor no devolvió el objeto " + identity);
    app_server_ = std::move(server);
  } catch (...) {
    StopTransport();
    Interpreter().ConnectionLost();
    throw;
  }
}

void TStreamedConnection::DoDisconnect() {
  // Releasing our reference sends the release while the transport is up.
  app_server_.reset();
  StopTransport();
  if (interpreter_) interpreter_->ConnectionLost();
}

void TStreamedConnection::Drop() {
  StopTransport();
  if (interpreter_) interpreter_->ConnectionLost();
  // Dead now: its release sends nothing.
  app_server_.reset();
}

void TStreamedConnection::StartTransport() {
  std::unique_ptr<ITransport> transport = CreateTransport();
  if (!support_callbacks_) {
    transport->SetConnected(true);
    transport_ = std::move(transport);
    return;
  }
  if (!window_) window_ = std::make_shared<TMessageQueue>();
  window_->Reset();
  thread_ = std::make_unique<TTransportThread>(std::move(transport), window_);
  try {
    thread_->WaitStarted();
  } catch (...) {
    thread_.reset();
    throw;
  }
}

void TStreamedConnection::StopTransport() {
  if (thread_) {
    thread_->Unhook();
    if (!thread_->Stop(TransportStopTimeout)) {
      // Still stuck inside a block: it ends, and frees itself, later. What
      // it posts then must not reach the next connection's window.
      (void)thread_.release();
      window_.reset();
    }
    thread_.reset();
  }
  if (transport_) {
    transport_->SetConnected(false);
    transport_.reset();
  }
}

std::optional<TDataBlock> TStreamedConnection::SendRequest(TDataBlock& block, bool wait_for_result) {
  if (support_callbacks_) return SendThroughThread(block, wait_for_result);
  return SendSynchronous(block, wait_for_result);
}

std::optional<TDataBlock> TStreamedConnection::HandleReply(TDataBlock reply) {
  // The interpreter raises the server's message of an error reply.
  if (reply.Action() == kActionError) Interpreter().HandleBlock(reply);
  return reply;
}

std::optional<TDataBlock> TStreamedConnection::SendSynchronous(TDataBlock& block, bool wait_for_result) {
  if (!transport_) throw ESocketConnectionError(kConnectionNotOpen);
  std::optional<TDataBlock> reply;
  try {
    int32_t context = transport_->SendBlock(block);
    if (!wait_for_result) return std::nullopt;
    for (;;) {
      reply = transport_->ReceiveBlock(true, context);
      if (!reply) {
        Drop();  // a late reply would answer the next request
        throw EInterpreterError(kExpectedReturnValueNotReceived);
      }
      if (reply->IsReply()) break;
      // A request of the server: this mode refuses it with an error reply.
      Interpreter().HandleBlock(*reply);
      if (!transport_) throw ESocketConnectionError(kConnectionNotOpen);
    }
  } catch (...) {
    if (IsBrokenStream(std::current_exception())) Drop();
    throw;
  }
  return HandleReply(std::move(*reply));
}

void TStreamedConnection::RaiseThreadError(std::exception_ptr error) {
  if (IsBrokenStream(error)) Drop();
  std::rethrow_exception(error);
}

std::optional<TDataBlock> TStreamedConnection::SendThroughThread(TDataBlock& block, bool wait_for_result) {
  CheckThreadEnded();
  if (!thread_) return std::nullopt;
  TransportMessage send;
  send.message = kTransportSend;
  send.wparam = wait_for_result ? 1 : 0;
  send.block = block;
  thread_->PostThreadMessage(std::move(send));
  if (!wait_for_result) {
    std::optional<TransportMessage> done = window_->Take({kBlockSent, kTransportError}, 0);
    if (!done) throw ESocketConnectionError(kConnectionNotOpen);
    if (done->message == kTransportError) RaiseThreadError(done->error);
    return std::nullopt;
  }
  for (;;) {
    std::optional<TransportMessage> in = window_->Take({kBlockReceived, kTransportError}, ReplyTimeout);
    if (!in) {
      Drop();
      throw EInterpreterError(kExpectedReturnValueNotReceived);
    }
    if (in->message == kTransportError) RaiseThreadError(in->error);
    if (in->block->IsReply()) return HandleReply(std::move(*in->block));
    // The server calls one of our objects while we wait: answer it here, on
    // the caller's thread.
    Interpreter().HandleBlock(*in->block);
    if (!thread_) throw ESocketConnectionError(kConnectionNotOpen);
  }
}

// ---------------------------------------------------------------- TSocketConnection

TSocketConnection::~TSocketConnection() {
  try {
    SetConnected(false);
  } catch (...) {
  }
}

void TSocketConnection::SetAddress(const std::string& value) {
  address_ = value;
  if (!value.empty()) host_.clear();
}

void TSocketConnection::SetHost(const std::string& value) {
  host_ = value;
  if (!value.empty()) address_.clear();
}

void TSocketConnection::SetInterceptGUID(const std::string& value) {
  if (value == intercept_guid_) return;
  SetConnected(false);
  intercept_guid_ = value;
  intercept_name_.clear();
  if (value.empty()) return;
  if (std::optional<ServerClass> found = FindServerClass(value)) {
    intercept_name_ = found->prog_id;
  } else if (std::optional<ClassInfo> local = ClassRegistry::Instance().Find(value)) {
    intercept_name_ = local->prog_id;
  }
}

void TSocketConnection::SetInterceptName(const std::string& value) {
  if (value == intercept_name_) return;
  SetConnected(false);
  intercept_name_ = value;
  intercept_guid_.clear();
  if (value.empty()) return;
  if (std::optional<ServerClass> found = FindServerClass(value)) {
    intercept_guid_ = found->clsid;
  } else if (std::optional<ClassInfo> local = ClassRegistry::Instance().Find(value)) {
    intercept_guid_ = local->clsid;
  }
}

std::unique_ptr<ITransport> TSocketConnection::CreateTransport() {
  if (address_.empty() && host_.empty()) throw ESocketConnectionError(kNoAddressSpecified);
  auto transport = std::make_unique<TSocketTransport>();
  transport->Host = host_;
  transport->Address = address_;
  transport->Port = Port;
  transport->InterceptGUID = intercept_guid_;
  transport->ReplyTimeout = ReplyTimeout;
  return transport;
}

void TSocketConnection::DoConnect() {
  if (ObjectBroker == nullptr) return TStreamedConnection::DoConnect();
  // The broker ends the attempts by throwing when it has no machine left.
  for (;;) {
    std::string machine = !address_.empty() ? address_
                          : !host_.empty()  ? host_
                          : !ServerGUID.empty() ? ObjectBroker->GetComputerForGUID(ServerGUID)
                                                : ObjectBroker->GetComputerForProgID(ServerName);
    int port = ObjectBroker->GetPortForComputer(machine);
    if (port > 0) Port = port;
    if (LooksLikeAddress(machine)) {
      SetAddress(machine);
    } else {
      SetHost(machine);
    }
    try {
      TStreamedConnection::DoConnect();
      ObjectBroker->SetConnectStatus(machine, true);
      return;
    } catch (...) {
      ObjectBroker->SetConnectStatus(machine, false);
      address_.clear();
      host_.clear();
    }
  }
}

}  // namespace orvex
