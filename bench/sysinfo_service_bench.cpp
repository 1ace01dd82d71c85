// Calls per second of the information service as the clients make them (a
// new connection per call) against the real service, TOvSysInfoService in
// this process, in a temporary state root with two installations; from 1 and
// from 8 threads. Beside it, the floor measured in the same run: a bare
// loopback TCP connect, one small request and reply, and close, served one
// thread per connection like the service.
//
// BM_ServiceGetClientBesideIdleUser makes the 8-thread GetClient calls while
// another uid (a throw-away user, so the program must run as root) holds 200
// idle connections to the service and opens again, once a second, those the
// service has closed; read it against BM_ServiceGetClient/threads:8.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "bench/loopback_floor.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/service/OvSysInfoService.h"
#include "sysinfo/service/secret_store.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {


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
    port = test::FreeLoopbackPort();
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

// Another user's 200 idle connections, held by a child process of that user
// from Start until Stop.
class IdleUser {
 public:
  static constexpr int kConnections = 200;

  // False, with `why` set, when no throw-away user can be made.
  bool Start(uint16_t port, std::string& why) {
    if (!test::ThrowawayUser::Available()) {
      why = test::ThrowawayUser::SkipReason();
      return false;
    }
    if (!user_) user_ = std::make_unique<test::ThrowawayUser>("bench");
    if (!user_->ok() || pipe2(stop_, O_CLOEXEC) != 0) {
      why = "no throw-away user";
      return false;
    }
    runner_ = std::thread([this, port] { user_->RunAs([&] { return Hold(port); }); });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the first 200 connect
    return true;
  }
  bool running() const { return runner_.joinable(); }
  void Stop() {
    if (!runner_.joinable()) return;
    ::close(stop_[1]);  // the child sees the end of the pipe and leaves
    runner_.join();
    ::close(stop_[0]);
  }

 private:
  // The child: keeps kConnections open, re-opening closed ones every second.
  int Hold(uint16_t port) {
    ::close(stop_[1]);
    std::vector<Socket> held(kConnections);
    for (;;) {
      for (Socket& s : held) {
        char byte;
        if (s.valid() && ::recv(s.fd(), &byte, 1, MSG_DONTWAIT) != 0 && errno == EAGAIN) continue;
        try {
          s = ConnectTcp("127.0.0.1", port, std::chrono::milliseconds(2000));
        } catch (const ChannelError&) {
          s.Close();
        }
      }
      pollfd p{stop_[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) != 0) return 0;
    }
  }

  std::unique_ptr<test::ThrowawayUser> user_;
  int stop_[2] = {-1, -1};
  std::thread runner_;
};

IdleUser& TheIdleUser() {
  static IdleUser idle;
  return idle;
}

void StartIdleUser(const benchmark::State&) {
  SysInfoClientOptions client = ServiceClient();
  std::string why;
  if (client.port && !TheIdleUser().Start(client.port, why)) {
    std::fprintf(stderr, "sin usuario ocioso: %s\n", why.c_str());
  }
}
void StopIdleUser(const benchmark::State&) { TheIdleUser().Stop(); }

void BM_ServiceGetClientBesideIdleUser(benchmark::State& state) {
  if (!TheIdleUser().running()) {
    state.SkipWithError("no idle user");
    return;
  }
  Calls(state, "GetClient", {std::string("1001"), std::string(""), int32_t{0}});
}
BENCHMARK(BM_ServiceGetClientBesideIdleUser)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(StartIdleUser)
    ->Teardown(StopIdleUser);

void BM_ServiceGetServers(benchmark::State& state) {
  Calls(state, "GetServers", {int32_t{2}});
}
BENCHMARK(BM_ServiceGetServers)->Threads(1)->Threads(8)->UseRealTime();


void BM_BareTcpFloor(benchmark::State& state) { RunBareTcpFloor(state); }
BENCHMARK(BM_BareTcpFloor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvex
