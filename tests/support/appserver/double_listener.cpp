#include "tests/support/appserver/double_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_socket.h"
#include "tests/support/appserver/server_objects.h"

namespace orvex::appserver {

namespace {

// The double plays the socket server: a peer may create the fixture's
// classes, by ProgID or class GUID, and nothing else.
class DoubleInterpreter : public TDataBlockInterpreter {
 public:
  DoubleInterpreter(ISendDataBlock& sender, std::shared_ptr<DoubleState> state, ConnectionContext connection)
      : TDataBlockInterpreter(sender, InterpreterOptions{}), state_(std::move(state)), connection_(std::move(connection)) {
    SetServerLister([this](uint8_t) {
      std::vector<std::string> names;
      for (const FixtureClass& c : state_->fixture.classes) names.push_back(c.prog_id);
      return names;
    });
  }

 protected:
  DispatchPtr CreateObjectForPeer(const std::string& name) override {
    state_->RecordCreation(name);
    const FixtureClass* cls = state_->fixture.FindClass(Trim(name));
    if (cls == nullptr) throw EInterpreterError("Object not available: " + name);
    return MakeServerObject(*cls, state_, connection_);
  }

 private:
  std::shared_ptr<DoubleState> state_;
  ConnectionContext connection_;
};

}  // namespace

struct DoubleListener::Connection {
  int id = 0;
  std::unique_ptr<BlockChannel> channel;
  std::unique_ptr<DoubleInterpreter> interpreter;
  std::thread thread;
  std::atomic<bool> finished{false};
};

DoubleListener::DoubleListener(std::shared_ptr<DoubleState> state, const std::string& address, uint16_t port)
    : state_(std::move(state)) {
  Socket listener = ListenTcp(address, port);
  port_ = LocalPort(listener.fd());
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw ChannelError("No fue posible crear el aviso de parada del servidor");
  listen_fd_ = listener.Release();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

DoubleListener::~DoubleListener() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void DoubleListener::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  char byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->channel->Close();
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void DoubleListener::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ReapFinished();
    std::lock_guard lock(mutex_);
    auto connection = std::make_unique<Connection>();
    Connection& c = *connection;
    c.id = ++next_id_;
    c.channel = std::make_unique<BlockChannel>(fd);
    ConnectionContext context{c.id, [&c] { c.channel->Close(); }};
    c.interpreter = std::make_unique<DoubleInterpreter>(*c.channel, state_, context);
    c.channel->SetInterpreter(c.interpreter.get());
    connections_.push_back(std::move(connection));
    c.thread = std::thread([this, &c] { Serve(c); });
  }
}

void DoubleListener::Serve(Connection& connection) {
  try {
    connection.channel->Serve();
  } catch (const std::exception&) {
    // A peer that breaks the protocol or vanishes only ends its own connection.
  }
  connection.channel->Close();
  connection.finished = true;
}

void DoubleListener::ReapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c->thread.join();
}

}  // namespace orvex::appserver
