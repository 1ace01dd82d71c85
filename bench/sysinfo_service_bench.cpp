// Calls per second of the information service as the clients make them (a
// new connection per call) against the real service, TOvSysInfoService in
// this process, in a temporary state root with two installations; from 1 and
// from 8 threads. Beside it, the floor measured in the same run: a bare
// loopback TCP connect, one small request and reply, and close, served one
// thread per connection like the service.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "bench/loopback_floor.h"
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

void BM_ServiceGetServers(benchmark::State& state) {
  Calls(state, "GetServers", {int32_t{2}});
}
BENCHMARK(BM_ServiceGetServers)->Threads(1)->Threads(8)->UseRealTime();


void BM_BareTcpFloor(benchmark::State& state) { RunBareTcpFloor(state); }
BENCHMARK(BM_BareTcpFloor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvex
