// Calls per second of the information service as the clients make them (a
// new connection per call) against the real service, TOvSysInfoService in
// this process, in a temporary state root with two installations; from 1 and
// from 8 threads. Beside it, the floor measured in the same run: a bare
// loopback TCP connect, one small request and reply, and close, served one
// thread per connection like the service.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/service/OvSysInfoService.h"
#include "sysinfo/service/secret_store.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

constexpr size_t kBareRequest = 64;
constexpr size_t kBareReply = 64;

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void Install(Registry& hklm, const std::string& key, const std::string& platform_server,
             const std::string& platform_client) {
  const std::string dravo = "Software\\Orvex\\Dravo2000\\Llaves\\" + key;
  hklm.Write(dravo, "Servidor", RegValue::String("PRESENTE"));
  hklm.Write(dravo, "Cliente", RegValue::String("PRESENTE"));
  hklm.Write(dravo, "PlataformaServer", RegValue::String(platform_server));
  hklm.Write(dravo, "PlataformaCliente", RegValue::String(platform_client));
  hklm.Write(dravo, "Description", RegValue::String("Empresa " + key));
  hklm.Write(dravo, "ClientVersion", RegValue::String("5.0"));
  hklm.Write(dravo, "ConfigDir", RegValue::String("/cfg"));
  const std::string client = "Software\\Orvex\\Velmo\\" + key + "\\Client";
  hklm.Write(client, "DataCompName", RegValue::String("SRV1"));
  hklm.Write(client, "DataPort", RegValue::Dword(2006));
}

// The service under test in a root of its own, started once for the run.
struct ServiceUnderTest {
  ServiceUnderTest() {
    port = FreePort();
    test::WriteFile(root / "var/lib/Orvex/Services.Ini",
                    "[SysInfoService]\nPort=" + std::to_string(port) + "\n");
    chmod((root / "var/lib/Orvex/Services.Ini").c_str(), 0644);
    Registry hklm(RootKey::kLocalMachine);
    Install(hklm, "1001", "VELMO", "3");
    Install(hklm, "1002", "DRAVO", "2");
    service.ServiceStart();
  }

  test::TempRoot root;
  uint16_t port = 0;
  TOvSysInfoService service;
};

SysInfoClientOptions ServiceClient() {
  static ServiceUnderTest under_test;  // stopped and removed when the program ends
  SysInfoClientOptions client = ClientOptionsFrom(DefaultSysInfoSettings());
  client.port = under_test.service.Listening() ? under_test.port : 0;
  return client;
}

void Calls(benchmark::State& state, std::string_view operation, const std::vector<Value>& in) {
  SysInfoClientOptions client = ServiceClient();
  if (!client.port) {
    state.SkipWithError("no service");
    return;
  }
  // A call the server turns away (it closes connections beyond its limit,
  // which threads that answered but were not yet scheduled to finish still
  // count against) is counted, not hidden and not fatal to the run.
  int64_t refused = 0;
  for (auto _ : state) {
    try {
      std::vector<Value> out = CallSysInfo(client, kSvrSysInfo, operation, in);
      benchmark::DoNotOptimize(out);
    } catch (const ChannelError&) {
      ++refused;
    }
  }
  state.SetItemsProcessed(state.iterations() - refused);
  state.counters["refused"] = static_cast<double>(refused);  // summed over the threads
}

void BM_ServiceGetClient(benchmark::State& state) {
  Calls(state, "GetClient", {std::string("1001"), std::string(""), int32_t{0}});
}
BENCHMARK(BM_ServiceGetClient)->Threads(1)->Threads(8)->UseRealTime();

void BM_ServiceGetServers(benchmark::State& state) {
  Calls(state, "GetServers", {int32_t{2}});
}
BENCHMARK(BM_ServiceGetServers)->Threads(1)->Threads(8)->UseRealTime();

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The floor's server: accepts, reads the request, writes the reply, closes.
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
