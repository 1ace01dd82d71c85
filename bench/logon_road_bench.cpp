// The logon road and a data request through VelmoCli's classes, each beside
// the same sequence of server calls made directly on the application-server
// double's objects over the socket protocol, in the same run.
//
// The road: a logon object logs ANA on to company 01 for a process and drops
// everything again, while another logon (ADMIN) keeps the key session
// connected, as on a workstation where a program already runs. The direct
// side replays the calls the double recorded for one road iteration: on the
// connections the road kept, kept; on the ones it opened, opened and closed
// each time; the client descriptor the replay's own "Login" returns stands
// for the recorded one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/data/uDataRequest.h"
#include "client/session/uLogOn.h"
#include "client/session/ufrmLogOn.h"
#include "client/session/velmocli_program.h"
#include "platform/automation/class_registry.h"
#include "platform/main_loop.h"
#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "sysinfo/protocol/sysinfo_socket.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

LogonRequest Request(const std::string& user, const std::string& password) {
  LogonRequest r;
  r.hl_number = "1001";
  r.user_name = user;
  r.password = password;
  r.company_id = "01";
  r.app_title = "Contabilidad";
  r.app_handle = 1;
  r.module_number = 10002;
  r.process_number = 10157;
  return r;
}

struct Installation {
  test::TempRoot root;
  AppServerDouble server;
  std::unique_ptr<test::SysInfoDaemon> daemon;
  std::unique_ptr<TfrmLogOn> controller;
  std::shared_ptr<TLogOn> holder;
  std::string request = [] {
    TXMLGetData document;
    document.SetLogicalComponentName("POLIZAS");
    return document.ToXML();
  }();

  Installation() {
    TOvSysInfoStub::ClearCaches();
    server.Start();
    test::WriteKeyOnDouble(root.path(), server.port(), server.fixture().public_key);
    for (const ClassInfo& info : VelmoCliProgramClasses()) ClassRegistry::Instance().Add(info);
    daemon = std::make_unique<test::SysInfoDaemon>();
    test::SetUpdateAutomatico("1001", false);
    controller = std::make_unique<TfrmLogOn>(ThisThreadLoop(), TfrmLogOn::Options{});
    controller->FormCreate();
    holder = std::dynamic_pointer_cast<TLogOn>(MakeLogOn());
    std::string err;
    if (!holder->LogServer(Request("ORVEX\\ADMIN", "admin"), err)) throw std::runtime_error("ADMIN: " + err);
  }
};

Installation& Machine() {
  // Never destroyed: the threads of the double and of the loops may still
  // reach it at exit. Only the information daemon, a process of its own,
  // is stopped then, so that no run leaves one behind.
  static Installation* machine = [] {
    auto* made = new Installation;
    std::atexit([] { Machine().daemon.reset(); });
    return made;
  }();
  return *machine;
}

bool LogOnAndOff() {
  auto logon = std::dynamic_pointer_cast<TLogOn>(MakeLogOn());
  std::string err;
  const bool ok = logon->LogServer(Request("ORVEX\\ANA", "ana2026"), err);
  logon->DropInterface();
  return ok;
}

bool GetData() {
  Variant data;
  Machine().holder->GetData(Machine().request, data);
  return !data.IsEmpty();
}

// One connection of the direct side and the objects created on it.
class DirectConnection {
 public:
  explicit DirectConnection(uint16_t port)
      : channel_(ConnectTcp("127.0.0.1", port, 5000ms).Release(), {}, 30000), interpreter_(channel_, Synchronous()) {
    channel_.SetInterpreter(&interpreter_);
  }
  IDispatchObject& Object(const std::string& prog_id) {
    DispatchPtr& object = objects_[prog_id];
    if (!object) object = interpreter_.RemoteCreateObject(prog_id);
    return *object;
  }

 private:
  // Calls wait for their answers on the calling thread, as the
  // workstation's connections do.
  static InterpreterOptions Synchronous() {
    InterpreterOptions options;
    options.synchronous = true;
    return options;
  }
  BlockChannel channel_;
  TDataBlockInterpreter interpreter_;
  std::map<std::string, DispatchPtr> objects_;
};

// The server calls one run of `work` made, and which connections it found
// already open.
struct Recording {
  std::vector<AppServerCall> calls;
  std::set<int> kept;
  std::string descriptor;  // the client descriptor the recorded calls carry
};

Recording Record(const std::function<bool()>& work) {
  AppServerDouble& server = Machine().server;
  const std::vector<AppServerCall> before = server.calls();
  int last_connection = 0;
  for (const AppServerCall& call : before) last_connection = std::max(last_connection, call.connection);
  server.ClearCalls();
  if (!work()) throw std::runtime_error("el recorrido falló al grabarse");
  Recording r;
  r.calls = server.calls();
  for (const AppServerCall& call : r.calls) {
    if (call.connection <= last_connection) r.kept.insert(call.connection);
    if (call.method == "LogOut") r.descriptor = call.args[0].ToText();
    if (call.method == "GetData" && r.descriptor.empty()) r.descriptor = call.args[0].ToText();
  }
  return r;
}

// Replays `r` directly; `kept` holds the connections kept across runs.
void Replay(const Recording& r, std::map<int, std::unique_ptr<DirectConnection>>& kept, const std::string& descriptor) {
  const uint16_t port = Machine().server.port();
  std::map<int, std::unique_ptr<DirectConnection>> opened;
  std::string current = descriptor;
  for (const AppServerCall& call : r.calls) {
    auto& held = r.kept.count(call.connection) ? kept[call.connection] : opened[call.connection];
    if (!held) held = std::make_unique<DirectConnection>(port);
    std::vector<Variant> values = call.args;
    std::vector<Variant> args;
    for (Variant& value : values) {
      if (value.vt() == VT_BSTR && !r.descriptor.empty() && value.ToText() == r.descriptor) value = Variant(current);
    }
    for (Variant& value : values) args.push_back(Variant::ByRef(&value));
    CallByName(held->Object(call.prog_id), call.method, DISPATCH_METHOD, args);
    if (call.method == "Login" && values.size() > 6) current = values[6].ToText();
  }
}

void BM_LogonRoad(benchmark::State& state) {
  Machine();
  for (auto _ : state) {
    if (!LogOnAndOff()) state.SkipWithError("la entrada falló");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogonRoad)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LogonDirectCalls(benchmark::State& state) {
  const Recording r = Record(LogOnAndOff);
  std::map<int, std::unique_ptr<DirectConnection>> kept;
  state.counters["llamadas"] = static_cast<double>(r.calls.size());
  for (auto _ : state) Replay(r, kept, r.descriptor);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogonDirectCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DataRequestRoad(benchmark::State& state) {
  Machine();
  for (auto _ : state) {
    if (!GetData()) state.SkipWithError("sin datos");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataRequestRoad)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DataRequestDirectCalls(benchmark::State& state) {
  const Recording r = Record(GetData);
  std::map<int, std::unique_ptr<DirectConnection>> kept;
  state.counters["llamadas"] = static_cast<double>(r.calls.size());
  for (auto _ : state) Replay(r, kept, r.descriptor);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataRequestDirectCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvex
