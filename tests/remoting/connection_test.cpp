// The server connection over real TCP sockets on the loopback: the probe of
// the socket server, connection types this system lacks, calls by name in
// the synchronous and the callbacks mode, the error extensions and a
// connection that drops. The server side is a socket server of our own made
// from the protocol's interpreter.
#include "remoting/UControlesMix.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/automation/automation_error.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex {
namespace {

using test::Eventually;

constexpr const char* kSessionGuid = "{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}";
constexpr const char* kSessionProgId = "Dravo_ServerManager.DravoSession";

// The server's object: Suma(a, b); Saluda(nombre, out texto); Falla();
// Llama(objeto) calls the caller's object back.
class Session : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override {
    static const char* kNames[] = {"Suma", "Saluda", "Falla", "Llama"};
    for (int i = 0; i < 4; ++i) {
      if (name == kNames[i]) return i + 1;
    }
    return -1;
  }
  Variant Invoke(int32_t dispid, uint16_t, std::vector<Variant>& args) override {
    switch (dispid) {
      case 1: return Variant::I4(args.at(0).ToInt32() + args.at(1).ToInt32());
      case 2: args.at(1).DerefMutable() = Variant("Hola, " + args.at(0).ToText()); return Variant();
      case 3: throw std::runtime_error("Fallo del servidor");
      case 4: {
        DispatchPtr other = args.at(0).ToDispatch();
        std::vector<Variant> none;
        return Variant::I4(other->Invoke(other->GetIDOfName("Valor"), DISPATCH_PROPERTYGET, none).ToInt32() + 1);
      }
    }
    throw VariantError("Miembro desconocido");
  }
};

// A client object the server calls back.
class Contador : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override { return name == "Valor" ? 1 : -1; }
  Variant Invoke(int32_t, uint16_t, std::vector<Variant>&) override { return Variant::I4(41); }
};

// A socket server on 127.0.0.1: every connection gets its own interpreter
// that creates Session for kSessionGuid.
class SocketServer {
 public:
  struct Peer {
    std::unique_ptr<BlockChannel> channel;
    std::unique_ptr<TDataBlockInterpreter> interpreter;
    std::thread thread;
  };

  SocketServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SocketServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (Peer& peer : peers_) {
      peer.channel->Close();
      peer.thread.join();
    }
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int created() const { return created_; }
  // The interpreter of connection `n` (0 = the first).
  TDataBlockInterpreter& Interpreter(size_t n) {
    std::lock_guard lock(mutex_);
    auto it = peers_.begin();
    std::advance(it, n);
    return *it->interpreter;
  }
  void CloseConnection(size_t n) {
    std::lock_guard lock(mutex_);
    auto it = peers_.begin();
    std::advance(it, n);
    it->channel->Close();
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      Peer& peer = peers_.emplace_back();
      peer.channel = std::make_unique<BlockChannel>(fd);
      InterpreterOptions options;
      options.check_key = "";
      peer.interpreter = std::make_unique<TDataBlockInterpreter>(*peer.channel, options);
      peer.channel->SetInterpreter(peer.interpreter.get());
      peer.interpreter->SetObjectFactory([this](const std::string& clsid) -> DispatchPtr {
        if (clsid != kSessionGuid) return nullptr;
        ++created_;
        return std::make_shared<Session>();
      });
      BlockChannel* channel = peer.channel.get();
      peer.thread = std::thread([channel] {
        try {
          channel->Serve();
        } catch (...) {
        }
      });
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> created_{0};
  std::mutex mutex_;
  std::list<Peer> peers_;
  std::thread acceptor_;
};

// A port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Variant Call(const DispatchPtr& object, const char* name, std::vector<Variant> args = {}) {
  return CallByName(*object, name, DISPATCH_METHOD, std::move(args));
}

template <class E>
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "(otro error)";
  }
  return "(sin error)";
}

void Configure(TComponentConnectionDV& conn, int port) {
  conn.ComputerName = "127.0.0.1";
  conn.ConnectionType = ctSocket;
  conn.Port = port;
  conn.ServerGUID = kSessionGuid;
  conn.ServerName = kSessionProgId;
}

class ConnectionTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
};

TEST_F(ConnectionTest, ProbeOfAClosedPortFailsWithTheSocketServerMessage) {
  TComponentConnectionDV conn;
  Configure(conn, ClosedPort());
  try {
    conn.ConnectChecked(5000);
    ADD_FAILURE();
  } catch (const TNoSocketServerConectionDv& e) {
    EXPECT_STREQ(e.what(),
                 "Ocurrió un error accediendo al servidor de sockets. Verfique que el servicio se encuentre "
                 "funcionando en el servidor 127.0.0.1.");
    EXPECT_EQ(e.UnderlyingMessage, "Connection refused");
  }
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.SocketConnection().Host(), "");  // never touched
}

TEST_F(ConnectionTest, DcomAndRdsFailAtOnceNamingTheType) {
  int closed = ClosedPort();  // no probe is made for them
  struct Case {
    TConnectionTypeDv type;
    std::string message;
  } cases[] = {
      {ctDCOM,
       "El tipo de conexión DCOM (ctDCOM) no está disponible en este sistema. Utilice la conexión por sockets "
       "(ctSocket) - servidor1 : Dravo_ServerManager.DravoSession\r{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}"},
      {ctRDS,
       "El tipo de conexión RDS (ctRDS) no está disponible en este sistema. Utilice la conexión por sockets "
       "(ctSocket) - servidor1 : Dravo_ServerManager.DravoSession"},
  };
  for (const Case& c : cases) {
    TComponentConnectionDV conn;
    Configure(conn, closed);
    conn.ComputerName = "servidor1";
    conn.ConnectionType = c.type;
    EXPECT_EQ(ErrorOf<EConnectionTypeNotAvailable>([&] { conn.ConnectChecked(1000); }), c.message);
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(conn.AppServer(), nullptr);
    conn.SetConnected(false);  // nothing to do, no error
  }
}

TEST_F(ConnectionTest, ConnectCallByNameAndDisconnect) {
  SocketServer server;
  TComponentConnectionDV conn;
  Configure(conn, 0);
  conn.Port = 1;  // the event supplies the port instead
  conn._OnGetPort = [&](TComponentConnectionDV&, int32_t& port) { port = server.port(); };
  conn.ConnectChecked(5000);
  ASSERT_TRUE(conn.Connected());
  conn.SetConnected(true);  // already connected: nothing happens
  EXPECT_EQ(server.accepted(), 2);  // the probe and the connection
  EXPECT_EQ(server.created(), 1);

  DispatchPtr session = conn.AppServer();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Call(session, "Suma", {Variant::I4(2), Variant::I4(40)}).ToInt32(), 42);
  Variant text;
  Call(session, "Saluda", {Variant("Ana"), Variant::ByRef(&text)});
  EXPECT_EQ(text.ToText(), "Hola, Ana");
  // A member's failure comes back as the automation error it was.
  EXPECT_EQ(ErrorOf<AutomationError>([&] { Call(session, "Falla"); }), "Fallo del servidor");
  EXPECT_EQ(ErrorOf<AutomationError>([&] { Call(session, "NoExiste"); }), "Nombre desconocido: NoExiste");

  TDataBlockInterpreter& peer = server.Interpreter(1);
  EXPECT_EQ(peer.StoredObjects(), 1u);
  session.reset();
  conn.SetConnected(false);  // the release travels before the socket closes
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.AppServer(), nullptr);
  EXPECT_TRUE(Eventually([&] { return peer.StoredObjects() == 0; }));
}

TEST_F(ConnectionTest, FailuresWhileConnectingAreExtendedWithComputerAndServer) {
  SocketServer server;
  int closed = ClosedPort();
  struct Case {
    const char* what;
    std::function<void(TComponentConnectionDV&)> setup;
    std::string message;
  } cases[] = {
      {"no GUID and no ProgID",
       [](TComponentConnectionDV& c) { c.ServerGUID = c.ServerName = ""; },
       "Cannot connect, SocketConnection must contain a valid ServerName or ServerGUID - 127.0.0.1 : "},
      {"no computer", [](TComponentConnectionDV& c) { c.ComputerName = ""; },
       "No address specified -  : Dravo_ServerManager.DravoSession"},
      {"nobody listens", [&](TComponentConnectionDV& c) { c.Port = closed; },
       "No fue posible conectar con 127.0.0.1:" + std::to_string(closed) +
           " (Connection refused) - 127.0.0.1 : Dravo_ServerManager.DravoSession"},
      {"class the server does not make",
       [](TComponentConnectionDV& c) { c.ServerGUID = "{00000000-0000-0000-0000-000000000001}"; },
       "Object not available: {00000000-0000-0000-0000-000000000001} - 127.0.0.1 : "
       "Dravo_ServerManager.DravoSession"},
  };
  for (const Case& c : cases) {
    TComponentConnectionDV conn;
    Configure(conn, server.port());
    c.setup(conn);
    int accepted = server.accepted();
    EXPECT_EQ(ErrorOf<std::exception>([&] { conn.SetConnected(true); }), c.message) << c.what;
    EXPECT_FALSE(conn.Connected()) << c.what;
    if (std::string(c.what) == "no GUID and no ProgID") {
      EXPECT_EQ(server.accepted(), accepted) << "no socket may be opened";
    }
  }
  // The kind of error is kept.
  TComponentConnectionDV conn;
  Configure(conn, closed);
  EXPECT_THROW(conn.SetConnected(true), ESocketConnectionError);
}

TEST_F(ConnectionTest, HostAndAddressClearEachOther) {
  TSocketConnection socket;
  socket.SetAddress("10.0.0.1");
  socket.SetHost("servidor");
  EXPECT_EQ(socket.Address(), "");
  socket.SetAddress("10.0.0.2");
  EXPECT_EQ(socket.Host(), "");
  EXPECT_EQ(socket.Address(), "10.0.0.2");
  socket.SetHost("");
  EXPECT_EQ(socket.Address(), "10.0.0.2");
}

// A peer that reads the first request, answers it with `answer` (maybe
// nothing) and then waits until the client closes, at most `hold_ms`.
class RawPeer {
 public:
  explicit RawPeer(std::vector<uint8_t> answer, int hold_ms = 30000) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer, hold_ms] {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      uint8_t buffer[256];
      [[maybe_unused]] ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (!answer.empty()) n = ::write(fd, answer.data(), answer.size());
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, hold_ms);  // until the client closes
      ::close(fd);
    });
  }
  ~RawPeer() {
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ConnectionTest, ABadHeaderFromTheServerIsRefusedBeforeItsLength) {
  // A signature that is neither a request nor a reply, and no length.
  RawPeer peer({0x04, 0xEE, 0x00, 0x00});
  TComponentConnectionDV conn;
  Configure(conn, peer.port());
  EXPECT_EQ(ErrorOf<EDataBlockError>([&] { conn.SetConnected(true); }),
            "Invalid data packet - 127.0.0.1 : Dravo_ServerManager.DravoSession");
  EXPECT_FALSE(conn.Connected());
}

TEST_F(ConnectionTest, AReplyThatNeverComesEndsTheWaitWhenAReplyTimeOutIsSet) {
  RawPeer peer({});
  TComponentConnectionDV conn;
  Configure(conn, peer.port());
  conn.ReplyTimeout = 100;
  EXPECT_EQ(ErrorOf<EInterpreterError>([&] { conn.SetConnected(true); }),
            "Expected return value not received - 127.0.0.1 : Dravo_ServerManager.DravoSession");
  EXPECT_FALSE(conn.Connected());
}

// The transport thread is stuck inside a block whose bytes never come: the
// disconnect waits for it only as long as its limit, and the thread ends by
// itself later, when the peer goes.
TEST_F(ConnectionTest, StoppingATransportThreadWaitsNoLongerThanItsLimit) {
  // A reply header that promises 100 bytes, then silence.
  RawPeer peer({0x04, 0xDB, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00}, 2000);
  TSocketConnection socket;
  ASSERT_TRUE(socket.SupportCallbacks());
  socket.SetHost("127.0.0.1");
  socket.Port = peer.port();
  socket.ServerName = kSessionProgId;
  socket.ServerGUID = kSessionGuid;
  socket.ReplyTimeout = 100;
  socket.TransportStopTimeout = 100;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(socket.SetConnected(true), EInterpreterError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(kTransportStopTimeoutMs, 180000);
}

TEST_F(ConnectionTest, AConnectionThatDropsKillsItsProxies) {
  SocketServer server;
  TComponentConnectionDV conn;
  Configure(conn, server.port());
  conn.SetConnected(true);
  DispatchPtr old_session = conn.AppServer();
  EXPECT_EQ(Call(old_session, "Suma", {Variant::I4(1), Variant::I4(1)}).ToInt32(), 2);

  server.CloseConnection(0);
  EXPECT_EQ(ErrorOf<ESocketConnectionError>([&] { Call(old_session, "Suma", {Variant::I4(1), Variant::I4(1)}); }),
            "Error reading from socket");
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.AppServer(), nullptr);
  EXPECT_FALSE(dynamic_cast<TDataDispatch&>(*old_session).IsAlive());
  EXPECT_EQ(ErrorOf<EInterpreterError>([&] { Call(old_session, "Suma", {Variant::I4(1), Variant::I4(1)}); }),
            "El objeto remoto ya no está disponible: se perdió la conexión (objeto 0)");

  // A new connection; the old proxy's release must not free the new object
  // (it has the same index on the new connection).
  conn.SetConnected(true);
  DispatchPtr session = conn.AppServer();
  TDataBlockInterpreter& peer = server.Interpreter(1);
  old_session.reset();
  EXPECT_EQ(Call(session, "Suma", {Variant::I4(20), Variant::I4(22)}).ToInt32(), 42);
  EXPECT_EQ(peer.StoredObjects(), 1u);
}

TEST_F(ConnectionTest, CallbacksModeAnswersTheServerWhileWaiting) {
  SocketServer server;
  TSocketConnection socket;
  ASSERT_TRUE(socket.SupportCallbacks());
  socket.SetHost("127.0.0.1");
  socket.Port = server.port();
  socket.ServerName = kSessionProgId;
  socket.ServerGUID = kSessionGuid;
  socket.SetConnected(true);
  ASSERT_TRUE(socket.Connected());
  DispatchPtr session = socket.AppServer();

  EXPECT_EQ(Call(session, "Suma", {Variant::I4(2), Variant::I4(40)}).ToInt32(), 42);
  Variant text;
  Call(session, "Saluda", {Variant("Eva"), Variant::ByRef(&text)});
  EXPECT_EQ(text.ToText(), "Hola, Eva");
  // The server calls our object back while we wait for its answer.
  auto contador = std::make_shared<Contador>();
  EXPECT_EQ(Call(session, "Llama", {Variant::Dispatch(contador)}).ToInt32(), 42);
  // A member's failure comes back as the automation error it was.
  EXPECT_EQ(ErrorOf<AutomationError>([&] { Call(session, "Falla"); }), "Fallo del servidor");

  // The transport thread notices the server going; the connection follows.
  server.CloseConnection(0);
  EXPECT_TRUE(Eventually([&] { return !socket.Connected(); }));
  EXPECT_EQ(ErrorOf<EInterpreterError>([&] { Call(session, "Suma", {Variant::I4(1), Variant::I4(1)}); }),
            "El objeto remoto ya no está disponible: se perdió la conexión (objeto 0)");

  // It connects again, and disconnecting releases the server's object.
  socket.SetConnected(true);
  EXPECT_EQ(Call(socket.AppServer(), "Suma", {Variant::I4(1), Variant::I4(2)}).ToInt32(), 3);
  TDataBlockInterpreter& peer = server.Interpreter(1);
  socket.SetConnected(false);
  EXPECT_TRUE(Eventually([&] { return peer.StoredObjects() == 0; }));
}

TEST_F(ConnectionTest, SynchronousModeRefusesToHandOutOurObjects) {
  SocketServer server;
  TComponentConnectionDV conn;
  Configure(conn, server.port());
  conn.SetConnected(true);
  auto contador = std::make_shared<Contador>();
  EXPECT_ANY_THROW(Call(conn.AppServer(), "Llama", {Variant::Dispatch(contador)}));
  // Refused before anything was sent: the connection is still in step.
  EXPECT_EQ(Call(conn.AppServer(), "Suma", {Variant::I4(1), Variant::I4(1)}).ToInt32(), 2);
}

// An interceptor that passes blocks unchanged and counts them.
class CountingIntercept : public IDispatchObject, public IDataIntercept {
 public:
  static inline std::atomic<int> decoded{0}, encoded{0};
  void DecodeIncoming(TDataBlock&) override { ++decoded; }
  void EncodeOutgoing(TDataBlock&) override { ++encoded; }
};

TEST_F(ConnectionTest, AnInterceptorNamedByProgIdSeesEveryBlock) {
  CountingIntercept::decoded = CountingIntercept::encoded = 0;
  ClassRegistry::Instance().Add({"Prueba.Intercept", "{5C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D5E}", "Prueba", true, "",
                                 [] { return std::make_shared<CountingIntercept>(); }});
  SocketServer server;
  TSocketConnection socket;
  socket.SetSupportCallbacks(false);
  socket.SetInterceptName("Prueba.Intercept");
  EXPECT_EQ(socket.InterceptGUID(), "{5C1D2E3F-4A5B-4C6D-8E7F-901A2B3C4D5E}");
  socket.SetHost("127.0.0.1");
  socket.Port = server.port();
  socket.ServerGUID = kSessionGuid;
  socket.SetConnected(true);
  EXPECT_EQ(Call(socket.AppServer(), "Suma", {Variant::I4(1), Variant::I4(2)}).ToInt32(), 3);
  // Create, name look-up and invoke: three requests out, three replies in.
  EXPECT_EQ(CountingIntercept::encoded, 3);
  EXPECT_EQ(CountingIntercept::decoded, 3);
  ClassRegistry::Instance().Clear();
}

// Names 127.0.0.1 every time: first with a port nobody listens on, then
// with the server's.
class TwoPortBroker : public IObjectBroker {
 public:
  explicit TwoPortBroker(int good_port) : good_port_(good_port) {}
  std::string GetComputerForGUID(const std::string& guid) override { return "127.0.0.1"; }
  std::string GetComputerForProgID(const std::string&) override { throw std::runtime_error("sin GUID"); }
  int GetPortForComputer(const std::string&) override { return ++attempts == 1 ? ClosedPort() : good_port_; }
  void SetConnectStatus(const std::string& computer, bool success) override {
    statuses += computer + (success ? "=ok;" : "=falla;");
  }
  int attempts = 0;
  std::string statuses;

 private:
  int good_port_;
};

TEST_F(ConnectionTest, AnObjectBrokerIsAskedUntilAMachineWorks) {
  SocketServer server;
  TwoPortBroker broker(server.port());
  TSocketConnection socket;
  socket.SetSupportCallbacks(false);
  socket.ObjectBroker = &broker;
  socket.ServerGUID = kSessionGuid;
  socket.SetConnected(true);
  EXPECT_TRUE(socket.Connected());
  EXPECT_EQ(broker.statuses, "127.0.0.1=falla;127.0.0.1=ok;");
  EXPECT_EQ(socket.Address(), "127.0.0.1");  // three dots: an address
  EXPECT_EQ(socket.Host(), "");
  EXPECT_EQ(socket.Port, server.port());
}

}  // namespace
}  // namespace orvex
