// Calls per second of the system-information transport, one new connection
// per call as the clients make them, from 1 and from 8 threads, beside the
// floor measured in the same run: a bare loopback TCP connect, one small
// request and reply, and close, with the same thread-per-connection server
// model but no message, cipher or caller lookup.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <thread>

#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/protocol/sysinfo_server.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBareRequest = 64;
constexpr size_t kBareReply = 64;

// The server under test, with a trivial handler, started once for the run.
SysInfoClientOptions TransportServer() {
  static SysInfoServer* server = [] {
    SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
    options.port = 0;
    auto* s = new SysInfoServer(options);
    s->Handle(kSvrSysInfo, "GetServers", [](const CallContext&, const std::vector<Value>&) {
      return std::vector<Value>{std::string("0001\r\n")};
    });
    s->Start();
    return s;
  }();
  SysInfoClientOptions client = ClientOptionsFrom(DefaultSysInfoSettings());
  client.port = server->port();
  return client;
}

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The floor's server: accepts, reads the request, writes the reply, closes;
// one thread per connection, like the server under test.
uint16_t BareServerPort() {
  static uint16_t port = [] {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 128) != 0) {
      return uint16_t{0};
    }
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([listener] {
      for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] {
          char buf[kBareRequest];
          if (ReadFull(fd, buf, sizeof buf)) {
            char reply[kBareReply] = {};
            ssize_t ignored = send(fd, reply, sizeof reply, MSG_NOSIGNAL);
            (void)ignored;
          }
          close(fd);
        }).detach();
      }
    }).detach();
    return ntohs(addr.sin_port);
  }();
  return port;
}

void BM_SysInfoCall(benchmark::State& state) {
  SysInfoClientOptions client = TransportServer();
  const std::vector<Value> in = {int32_t{1}};
  for (auto _ : state) {
    std::vector<Value> out = CallSysInfo(client, kSvrSysInfo, "GetServers", in);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SysInfoCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareTcpFloor(benchmark::State& state) {
  uint16_t port = BareServerPort();
  if (port == 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  char request[kBareRequest] = {};
  char reply[kBareReply];
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
              ReadFull(fd, reply, sizeof reply);
    close(fd);
    if (!ok) {
      state.SkipWithError("bare call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTcpFloor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvex
