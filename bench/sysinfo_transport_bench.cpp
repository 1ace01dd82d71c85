// Calls per second of the system-information transport, one new connection
// per call as the clients make them, from 1 and from 8 threads, beside the
// floor measured in the same run: a bare loopback TCP connect, one small
// request and reply, and close, with the same thread-per-connection server
// model but no message, cipher or caller lookup.
#include <benchmark/benchmark.h>

#include "bench/loopback_floor.h"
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

void BM_BareTcpFloor(benchmark::State& state) { RunBareTcpFloor(state); }
BENCHMARK(BM_BareTcpFloor)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvex
