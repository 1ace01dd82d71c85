#include "sysinfo/protocol/sysinfo_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "sysinfo/protocol/sysinfo_client.h"
#include "tests/support/wait.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// One round trip of the table: what the client sends and what the handler
// answers, in the declared types.
struct Call {
  std::string_view service;
  std::string operation;
  std::vector<Value> in;
  std::vector<Value> out;
};

std::vector<Call> EveryOperation() {
  const std::string S = std::string(kSvrSysInfo);
  return {
      {kSvrSysInfo, "GetServers", {int32_t{1}}, {"0001\r\n0002\r\n"s}},
      {kSvrSysInfo, "GetClients", {int32_t{-7}}, {"0003\r\n"s}},
      {kSvrSysInfo, "GetServer", {"0001"s, int32_t{2}}, {"DictionaryCnxnStr=x\r\n"s}},
      {kSvrSysInfo, "GetClient", {"0001"s, "PEPE"s, int32_t{3}}, {"UsaLogueoRed=True<B>\r\n"s}},
      {kSvrSysInfo, "SetClient", {"0001"s, "PEPE"s, "SystemVersion=3.1<S>\r\n"s}, {true}},
      {kSvrSysInfo, "SetServer", {"0001"s, ""s, "A=1\r\n"s}, {false}},
      {kSvrSysInfo, "SetClientCurrentUser", {"0001"s, "PEPE"s, "B=2\r\n"s}, {true}},
      {kSvrSysInfo, "Execute", {std::u16string(u"CopyFile"), std::u16string(u"Origen=\u00E1")},
       {std::u16string(u"Resultado"), std::u16string(u"Salida=\u00F1\r\n")}},
      {kSvrSysInfo, "GetPlatformServer", {}, {"ServerDir=/opt\r\n"s}},
      {kSvrSysInfo, "SetPlatformServer", {"X=1\r\n"s}, {true}},
      {kSvrSysInfo, "GetPlatformClient", {}, {"CommonFilesOrvexClient=/opt/Orvex/Cliente/"s}},
      {kSvrSysInfo, "SetPlatformClient", {"Y=2\r\n"s}, {false}},
      {kSvcSysAdmin, "GetServices", {}, {true, ServiceList{{"SvcA", true}, {"SvcB", false}}}},
      {kSvcSysAdmin, "InterruptServices", {}, {}},
      {kSvcSysAdmin, "ReleaseServices", {}, {}},
      {kSvcSysAdmin, "ServicesInterrupted", {}, {true}},
  };
}

class SysInfoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
    options.port = 0;
    options.io_timeout = 20000ms;
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<SysInfoServer>(options);
    for (const Call& call : EveryOperation()) {
      server_->Handle(call.service, call.operation,
                      [this, call](const CallContext& context, const std::vector<Value>& in) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        calls_.push_back(context.service + "." + context.operation);
                        received_ = in;
                        caller_uid_ = context.caller_uid;
                        return call.out;
                      });
    }
    server_->Start();
    client_ = ClientOptionsFrom(DefaultSysInfoSettings());
    client_.port = server_->port();
    client_.io_timeout = 20000ms;
  }

  // Connects without our layer and sends raw bytes; the returned socket is
  // still open.
  Socket SendRaw(const std::string& bytes) {
    Socket s = ConnectTcp("127.0.0.1", server_->port(), 5000ms);
    WriteAll(s.fd(), bytes, Clock::now() + 5000ms);
    return s;
  }

  void ExpectCallWorks() {
    std::vector<Value> out = CallSysInfo(client_, kSvrSysInfo, "GetServers", {int32_t{1}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<std::string>(out[0]), "0001\r\n0002\r\n");
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Value> received_;
  uid_t caller_uid_ = static_cast<uid_t>(-1);
  std::vector<std::string> log_;
  std::unique_ptr<SysInfoServer> server_;
  SysInfoClientOptions client_;
};

TEST_F(SysInfoServerTest, EveryOperationRoundTripsWithItsTypes) {
  EXPECT_NE(server_->port(), 0);
  for (const Call& call : EveryOperation()) {
    SCOPED_TRACE(call.operation);
    std::vector<Value> out = CallSysInfo(client_, call.service, call.operation, call.in);
    EXPECT_EQ(out, call.out);
    // The client of a one-way call returns after the server closed, which it
    // does after the handler ran, so the handler's record is complete here.
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.back(), std::string(call.service) + "." + call.operation);
    EXPECT_EQ(received_, call.in);
  }
  EXPECT_EQ(calls_.size(), EveryOperation().size());
}

TEST_F(SysInfoServerTest, CallerUidComesFromTheKernel) {
  CallSysInfo(client_, kSvrSysInfo, "GetServer", {"0001"s, int32_t{0}});
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(caller_uid_, getuid());
}

TEST_F(SysInfoServerTest, HandlerExceptionIsRaisedByTheClient) {
  server_->Handle(kSvrSysInfo, "GetClient", [](const CallContext&, const std::vector<Value>&)
                                                -> std::vector<Value> {
    throw std::runtime_error("No existe información para la llave 9999");
  });
  server_->Handle(kSvrSysInfo, "SetServer", [](const CallContext&, const std::vector<Value>&)
                                                -> std::vector<Value> {
    throw SysInfoError("EAccessDenied", "Acceso denegado");
  });
  server_->Handle(kSvrSysInfo, "SetClient", [](const CallContext&, const std::vector<Value>&) {
    return std::vector<Value>{"not a Boolean"s};
  });
  struct Case {
    std::string operation;
    std::string error_class;
    std::string message;
  };
  const Case cases[] = {
      {"GetClient", "Exception", "No existe información para la llave 9999"},
      {"SetServer", "EAccessDenied", "Acceso denegado"},
      {"SetClient", "Exception",
       "Tipo incorrecto del parámetro \"Result\" en SetClient: se esperaba Boolean."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      CallSysInfo(client_, kSvrSysInfo, c.operation, {"9999"s, "PEPE"s, c.operation == "GetClient" ? Value{int32_t{0}} : Value{""s}});
      ADD_FAILURE() << "no error";
    } catch (const SysInfoError& e) {
      EXPECT_EQ(e.error_class(), c.error_class);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  ExpectCallWorks();
}

TEST_F(SysInfoServerTest, ParametersInTheWrongOrderDoNotInteroperate) {
  Message swapped = MakeRequest(kSvrSysInfo, "GetServer", {"0001"s, int32_t{2}});
  std::swap(swapped.params[0], swapped.params[1]);
  std::optional<Message> answer = ExchangeSysInfo(client_, swapped, true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, MessageKind::kError);
  EXPECT_EQ(answer->error_class, kInvalidMessageClass);
  EXPECT_EQ(answer->error_message,
            "Parámetro inesperado en GetServer: se esperaba \"HLNumber\" y llegó \"DataOption\".");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SysInfoServerTest, OperationWithoutHandlerIsAnError) {
  SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
  options.port = 0;
  SysInfoServer bare(options);
  bare.Start();
  SysInfoClientOptions client = client_;
  client.port = bare.port();
  try {
    CallSysInfo(client, kSvcSysAdmin, "ServicesInterrupted", {});
    ADD_FAILURE() << "no error";
  } catch (const SysInfoError& e) {
    EXPECT_EQ(std::string(e.what()), "Operación no disponible: Svc_SysAdmin.ServicesInterrupted.");
  }
}

TEST_F(SysInfoServerTest, WrongKeyGetsTheConnectionClosed) {
  SysInfoClientOptions wrong = client_;
  wrong.key = *ParseCipherKey("00112233445566778899AABBCCDDEEFF");
  try {
    CallSysInfo(wrong, kSvrSysInfo, "GetServers", {int32_t{1}});
    ADD_FAILURE() << "no error";
  } catch (const ChannelError& e) {
    EXPECT_EQ(std::string(e.what()),
              "El Servicio de Información del Sistema cerró la conexión sin responder.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SysInfoServerTest, BrokenClientsDoNotHarmTheServer) {
  const std::string frame =
      SealFrame(client_.key, Direction::kToServer, 0,
                EncodeMessage(MakeRequest(kSvrSysInfo, "GetServers", {int32_t{1}})));
  const std::string broken[] = {
      "garbage that is no frame at all, sent by someone who does not know the protocol"s,
      frame.substr(0, frame.size() / 2),            // half a frame, then gone
      "\xFF\xFF\xFF\x7F"s,                           // a length far over the bound
      SealFrame(client_.key, Direction::kToClient, 0, "reflected"),  // wrong direction
  };
  for (const std::string& bytes : broken) {
    Socket s = SendRaw(bytes);
    s.Close();
    ExpectCallWorks();
  }
  // A client that connects and stays silent does not block the others.
  Socket silent = ConnectTcp("127.0.0.1", server_->port(), 5000ms);
  ExpectCallWorks();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(calls_.size(), 5u);
}

// A server of its own with a small connection limit, answering
// GetPlatformServer with "x".
class LimitedServer {
 public:
  LimitedServer(size_t limit, const SysInfoClientOptions& client)
      : LimitedServer(client, [limit](SysInfoServerOptions& o) { o.max_connections = limit; }) {}
  // A server whose options `adjust` changes.
  LimitedServer(const SysInfoClientOptions& client,
                const std::function<void(SysInfoServerOptions&)>& adjust)
      : client_(client) {
    SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
    options.port = 0;
    options.io_timeout = 20000ms;
    adjust(options);
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    server_ = std::make_unique<SysInfoServer>(options);
    server_->Handle(kSvrSysInfo, "GetPlatformServer",
                    [](const CallContext&, const std::vector<Value>&) {
                      return std::vector<Value>{std::string("x")};
                    });
    server_->Start();
    client_.port = server_->port();
  }

  // What one call answers, or the error it raised.
  std::string Call() {
    try {
      return std::get<std::string>(CallSysInfo(client_, kSvrSysInfo, "GetPlatformServer", {}).at(0));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  uint16_t port() const { return server_->port(); }
  // Calls being served now.
  size_t Served() { return server_->serving(); }
  size_t BytesInFlight() { return server_->bytes_in_flight(); }

 private:
  SysInfoClientOptions client_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<SysInfoServer> server_;
};

constexpr const char* kLimitReached = "se alcanzó el límite de conexiones simultáneas";

TEST_F(SysInfoServerTest, ConnectionsOverTheLimitWaitTheirTurn) {
  LimitedServer small(1, client_);
  // Accepted first, it takes the only place until it goes.
  Socket silent = ConnectTcp("127.0.0.1", small.port(), 5000ms);
  const auto give_up = Clock::now() + 20000ms;
  while (!small.Logged(kLimitReached) && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(small.Logged(kLimitReached));
  // The next caller waits in the listen queue instead of being turned away.
  std::future<std::string> waiting = std::async(std::launch::async, [&] { return small.Call(); });
  silent.Close();
  EXPECT_EQ(waiting.get(), "x");
}

// Calls that have been answered no longer count against the limit, even
// while their threads are still finishing: every call of a busy client
// succeeds, one after another and many at once.
TEST_F(SysInfoServerTest, AnsweredCallsFreeTheirPlaceAtOnce) {
  LimitedServer one(1, client_);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(one.Call(), "x") << "call " << i;

  LimitedServer few(2, client_);
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 40;
  std::vector<std::future<std::vector<std::string>>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&few] {
      std::vector<std::string> failures;
      for (int i = 0; i < kCallsEach; ++i) {
        std::string answer = few.Call();
        if (answer != "x") failures.push_back(answer);
      }
      return failures;
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), std::vector<std::string>{});
}

// Whether the server has closed `socket` (end of stream), waiting for it at
// most `limit`; bytes the server sent are skipped.
bool ClosedByServer(const Socket& socket, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  char buf[256];
  for (;;) {
    pollfd p{socket.fd(), POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    give_up - Clock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t n = recv(socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

// The header of a frame that announces `body` bytes.
std::string FrameHeader(uint32_t body) {
  std::string header;
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(body >> (8 * i)));
  return header;
}

TEST_F(SysInfoServerTest, SilentAndSlowConnectionsAreClosedAfterTheRequestTime) {
  LimitedServer server(client_, [](SysInfoServerOptions& o) { o.request_timeout = 300ms; });
  Socket silent = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  Socket slow = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  WriteAll(slow.fd(), FrameHeader(100) + "a few bytes", Clock::now() + 5000ms);
  // Well before the 20 s the server allows for sending an answer.
  EXPECT_TRUE(ClosedByServer(silent, 10000ms));
  EXPECT_TRUE(ClosedByServer(slow, 10000ms));
  EXPECT_TRUE(server.Logged("Se agotó el tiempo de espera"));
  EXPECT_EQ(server.Call(), "x");  // a caller who sends at once is served
}

TEST_F(SysInfoServerTest, EachUserHoldsABoundedNumberOfConnections) {
  LimitedServer server(client_, [](SysInfoServerOptions& o) {
    o.max_connections_per_user = 2;
    // The held connections send nothing; on a slow machine they must not
    // reach the request deadline before the test is through with them.
    o.request_timeout = std::chrono::minutes(5);
  });
  Socket first = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  Socket second = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  ASSERT_TRUE(test::Eventually([&] { return server.Served() == 2; }));
  // A third connection of the same user is closed at once, and so is a call.
  Socket third = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  EXPECT_TRUE(ClosedByServer(third, 20000ms));
  EXPECT_THAT(server.Call(), ::testing::StartsWith("error: "));
  EXPECT_TRUE(server.Logged("el usuario " + std::to_string(getuid()) +
                            " alcanzó el límite de 2 conexiones simultáneas"));
  EXPECT_FALSE(ClosedByServer(first, 0ms));
  // Once one goes, the user's calls are served again.
  first.Close();
  EXPECT_TRUE(test::Eventually([&] { return server.Call() == "x"; }));
}

TEST_F(SysInfoServerTest, RequestsLargerThanTheirBoundAreRefusedUnread) {
  LimitedServer server(client_, [](SysInfoServerOptions& o) { o.max_request_size = 1000; });
  Socket large = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  WriteAll(large.fd(), FrameHeader(12 + 1001 + 16), Clock::now() + 5000ms);
  EXPECT_TRUE(ClosedByServer(large, 20000ms));
  EXPECT_TRUE(server.Logged("Trama de tamaño no válido"));
  // The default bound is 1 MiB: a request of 1 MiB + 1 byte is refused too.
  EXPECT_EQ(SysInfoServerOptions().max_request_size, 1u << 20);
  Socket huge = SendRaw(FrameHeader(12 + (1u << 20) + 1 + 16));
  EXPECT_TRUE(ClosedByServer(huge, 20000ms));
  ExpectCallWorks();
}

// Frames cost what has arrived of them, not what they announce, and all of
// them together stay under the budget: a frame that would pass it ends its
// connection, and the others go on.
TEST_F(SysInfoServerTest, FramesInFlightStayUnderTheBudget) {
  LimitedServer server(client_, [](SysInfoServerOptions& o) { o.bytes_in_flight = 256u << 10; });
  const std::string started = FrameHeader(12 + 1000000 + 16) + std::string(10000, 'j');
  std::vector<Socket> announced;
  for (int i = 0; i < 8; ++i) {  // 8 x 1 MB announced, 80 kB arrived: all kept
    announced.push_back(ConnectTcp("127.0.0.1", server.port(), 5000ms));
    WriteAll(announced.back().fd(), started, Clock::now() + 5000ms);
  }
  ASSERT_TRUE(test::Eventually([&] { return server.BytesInFlight() == 8 * 10000u; }));
  // 80 kB + 200 kB would pass the 256 KiB budget, though 200 kB alone would not.
  Socket greedy = ConnectTcp("127.0.0.1", server.port(), 5000ms);
  WriteAll(greedy.fd(), started + std::string(200000, 'j'), Clock::now() + 5000ms);
  EXPECT_TRUE(ClosedByServer(greedy, 20000ms));
  EXPECT_TRUE(server.Logged("Se alcanzó el límite de memoria de las peticiones en curso"));
  for (const Socket& s : announced) EXPECT_FALSE(ClosedByServer(s, 0ms));
  EXPECT_EQ(server.Call(), "x");
}

TEST(SysInfoClientOptions, ReachTheListenAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"0.0.0.0", "127.0.0.1"}, {"::", "127.0.0.1"}};
  for (const auto& [listen, host] : cases) {
    SysInfoSettings settings = DefaultSysInfoSettings();
    settings.listen_address = listen;
    EXPECT_EQ(ClientOptionsFrom(settings).host, host) << listen;
  }
}

TEST(SysInfoServerIpv6, CallOverIpv6Loopback) {
  SysInfoSettings settings = DefaultSysInfoSettings();
  settings.listen_address = "::1";
  SysInfoServerOptions options = ServerOptionsFrom(settings);
  options.port = 0;
  SysInfoServer server(options);
  std::atomic<uid_t> caller{static_cast<uid_t>(-1)};
  server.Handle(kSvcSysAdmin, "ServicesInterrupted",
                [&caller](const CallContext& context, const std::vector<Value>&) {
                  caller = context.caller_uid;
                  return std::vector<Value>{false};
                });
  try {
    server.Start();
  } catch (const ChannelError&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  SysInfoClientOptions client = ClientOptionsFrom(settings);
  client.port = server.port();
  EXPECT_EQ(CallSysInfo(client, kSvcSysAdmin, "ServicesInterrupted", {}),
            std::vector<Value>{false});
  EXPECT_EQ(caller.load(), getuid());
}

TEST_F(SysInfoServerTest, StopEndsIdleConnectionsAndClosesThePort) {
  Socket idle = ConnectTcp("127.0.0.1", server_->port(), 5000ms);
  ExpectCallWorks();  // the idle connection has surely been accepted by now
  uint16_t port = server_->port();
  server_->Stop();
  char byte;
  EXPECT_EQ(recv(idle.fd(), &byte, 1, 0), 0);  // closed by the server
  EXPECT_THROW(ConnectTcp("127.0.0.1", port, 5000ms), ChannelError);
  server_->Start();
  client_.port = server_->port();
  ExpectCallWorks();
}

}  // namespace
}  // namespace orvex
