// VelmoCli through the local channel beside its floor, in the same run:
// creating a VelmoCli object ("VelmoCli.Audit") and reading one property,
// then freeing it, against bare AF_UNIX request/replies of the same sizes
// answered by a process of its own, as VelmoCli is one.
// The real VelmoCli program serves (started with -EMBEDDING in a state root
// of the run's own); one object is held for the whole run so it stays up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/local_floor.h"
#include "client/data/velmocli_library.h"
#include "platform/automation/class_registry.h"
#include "remoting/local_client.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

constexpr int32_t kAuditSecurityEvent = 3;

struct VelmoCli {
  test::TempRoot root;
  DispatchPtr keeper;  // keeps the server up between iterations
  std::string clsid;

  VelmoCli() {
    test::Run({test::BinPath("VelmoCli"), "/regserver"});
    keeper = CreateAutomationObject("VelmoCli.Audit");
    for (const VelmoCliClass& c : VelmoCliClasses()) {
      if (c.coclass == "Audit") clsid = c.clsid;
    }
  }
};

VelmoCli& TheServer() {
  static VelmoCli* server = new VelmoCli;
  return *server;
}

void BM_VelmoCliCreateReadFree(benchmark::State& state) {
  VelmoCli& server = TheServer();
  for (auto _ : state) {
    DispatchPtr audit = CreateAutomationObject("VelmoCli.Audit");
    std::vector<Variant> none;
    benchmark::DoNotOptimize(audit->Invoke(kAuditSecurityEvent, DISPATCH_PROPERTYGET, none));
  }
  benchmark::DoNotOptimize(server.keeper);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VelmoCliCreateReadFree)->UseRealTime();

void BM_FloorCreateReadFree(benchmark::State& state) {
  const std::string clsid = TheServer().clsid;
  Exchange create{BlockBytes({Variant(clsid)}), BlockBytes({Variant::I4(0), Variant::I4(0)})};
  Exchange read{BlockBytes({Variant::I4(0), Variant::I4(kAuditSecurityEvent), Variant::I4(DISPATCH_PROPERTYGET),
                            Variant::Bool(true), Variant::I4(0)}),
                BlockBytes({Variant::I4(0), Variant::Bool(false)})};
  Exchange free{BlockBytes({Variant::I4(0)}), 0};
  BareFloor(state, {create, read, free}, FloorServer::kProcess);
}
BENCHMARK(BM_FloorCreateReadFree)->UseRealTime();

}  // namespace
}  // namespace orvex
