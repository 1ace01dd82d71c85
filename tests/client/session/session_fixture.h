// What the session tests share: a real X server for an interactive user,
// the application-server double as a program, and the current user's
// automatic-update setting.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/session/ufrmLogOn.h"
#include "client/session/velmocli_program.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/data/recordset_persist.h"
#include "platform/main_loop.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/appserver/fixture.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex::test {

// A real X server of the test's user, so that programs started with its
// display find an interactive user.
class XServer {
 public:
  XServer() {
    namespace fs = std::filesystem;
    for (int n = 90 + getpid() % 50; n < 200 && display_.empty(); ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      process_ = std::make_unique<Subprocess>(
          std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp"});
      if (Eventually([&] { return fs::exists(socket) || process_->Ended(); }, std::chrono::seconds(20)) &&
          !process_->Ended()) {
        display_ = ":" + std::to_string(n);
      }
    }
  }
  ~XServer() {
    if (process_) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(10));
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Subprocess> process_;
  std::string display_;
};

// The application server double on `port`, until the object goes; `extra`
// are more of its switches (a fixture folder, failures).
class DoubleServer {
 public:
  explicit DoubleServer(uint16_t port, const std::vector<std::string>& extra = {})
      : process_(Arguments(port, extra)) {
    for (int i = 0; i < 600 && process_.out().find('\n') == std::string::npos && !process_.Ended(); ++i) {
      process_.Wait(std::chrono::milliseconds(50));
    }
  }
  ~DoubleServer() {
    process_.Kill(SIGTERM);
    process_.Wait(std::chrono::seconds(30));
  }
  bool listening() const { return process_.out().find("escuchando en") != std::string::npos; }

 private:
  static std::vector<std::string> Arguments(uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{BinPath("ovappserver-double"), "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  Subprocess process_;
};

// Sets the current user's "UpdateAutomatico" of `key` through the running
// service, as the user's own programs do.
inline void SetUpdateAutomatico(const std::string& key, bool on) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance(key);
  client->CUConfig().SetUpdateAutomatico(on);
  TOvSysInfoGateWay::SetClientCurrentUser(*client);
}

// Installation key 1001 of the state root `root` on this machine, its data
// and lookup server the application-server double on 127.0.0.1:`port`
// (socket type), not in express mode; `public_key`, when given, is the
// server's key for passwords in the key's system folder.
inline void WriteKeyOnDouble(const std::filesystem::path& root, uint16_t port, const std::string& public_key = "") {
  Registry hklm(RootKey::kLocalMachine);
  const std::string dravo = "Software\\Orvex\\Dravo2000\\Llaves\\1001";
  const std::filesystem::path system = root / "opt/Orvex/Velmo1001";
  hklm.Write(dravo, "Cliente", RegValue::String("PRESENTE"));
  hklm.Write(dravo, "PlataformaCliente", RegValue::String("3"));
  hklm.Write(dravo, "SystemDir", RegValue::String(system.string() + "/"));
  hklm.Write(dravo, "WorkingDir", RegValue::String((root / "var/lib/Orvex/1001/Wrk").string()));
  hklm.Write("Software\\Orvex\\Velmo\\1001", "HLServer", RegValue::String("SRV1001"));
  const std::string client = "Software\\Orvex\\Velmo\\1001\\Client";
  hklm.Write(client, "UpdateExpress", RegValue::Dword(0));
  for (const char* machine : {"DataCompName", "LookUpCompName"}) hklm.Write(client, machine, RegValue::String("127.0.0.1"));
  for (const char* type : {"DataConnType", "LookUpConnType"}) hklm.Write(client, type, RegValue::Dword(2));
  for (const char* name : {"DataPort", "LookupPort"}) hklm.Write(client, name, RegValue::Dword(port));
  for (const char* timeout : {"DataTimeout", "LookUpTimeout"}) hklm.Write(client, timeout, RegValue::Dword(10000));
  hklm.Write(client, "ServerName", RegValue::String("Velmo_ServerManager.VelmoSession"));
  hklm.Write(client, "ServerGUID", RegValue::String("{6C7C52C4-623D-11D3-8D8C-00002161471E}"));
  std::filesystem::create_directories(system);
  if (!public_key.empty()) WriteFile(system / "ClaveServidor.pem", public_key);
}

// Every level of the log, to the log folder of the data folder of `root`.
inline void LogEverything(const std::filesystem::path& root) {
  const std::filesystem::path data = root / "var/lib/Orvex";
  WriteFile(data / "Log.Ini", ReplaceAll(LogIniDefaultConfig((data / "Logs/").string()), "Archivo_Texto_Nivel=1\n",
                                         "Archivo_Texto_Nivel=4095\n"));
  ResetLogFileForTests();
}

// What VelmoCli works with, in this process: key 1001 of a state root of
// the test's own on an in-process application-server double serving
// `fixture`, the real OvSysInfo, every class VelmoCli serves in the class
// registry, the log at every level, the key's message table where a key of
// its length looks for it (the working folder), automatic updates off (the
// platform check has tests of its own) and, with `controller`, the
// controller that discovers the key.
class SessionOnDouble {
 public:
  explicit SessionOnDouble(appserver::AppServerFixture fixture = appserver::LoadFixture(appserver::SampleFixtureFiles()),
                           bool controller = true)
      : server(std::move(fixture)) {
    unsetenv("DISPLAY");
    LogEverything(root.path());
    TOvSysInfoStub::ClearCaches();
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    server.Start();
    WriteKeyOnDouble(root.path(), server.port(), server.fixture().public_key);
    for (const ClassInfo& info : VelmoCliProgramClasses()) ClassRegistry::Instance().Add(info);
    daemon = std::make_unique<SysInfoDaemon>();
    SetUpdateAutomatico("1001", false);
    previous_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    SaveRecordsetFile(server.fixture().messages, root / "velmo_msg.atg", RecordsetFormat::kAdtg);
    if (controller) {
      this->controller = std::make_unique<TfrmLogOn>(ThisThreadLoop(), TfrmLogOn::Options{});
      this->controller->FormCreate();
    }
  }
  ~SessionOnDouble() {
    controller.reset();
    ClassRegistry::Instance().Clear();
    CloseLocalConnections();
    std::filesystem::current_path(previous_cwd_);
    server.Stop();
    TOvSysInfoStub::SetReattemptSleeper(nullptr);
    ResetLogFileForTests();
  }
  SessionOnDouble(const SessionOnDouble&) = delete;
  SessionOnDouble& operator=(const SessionOnDouble&) = delete;

  // The calls of `method` the double answered so far.
  int Calls(const std::string& method) const {
    int count = 0;
    for (const AppServerCall& call : server.calls()) count += call.method == method ? 1 : 0;
    return count;
  }
  std::string Log() const { return ReadFile(LogFile().GetLogFile()); }

  TempRoot root;
  AppServerDouble server;
  std::unique_ptr<SysInfoDaemon> daemon;
  std::unique_ptr<TfrmLogOn> controller;

 private:
  std::filesystem::path previous_cwd_;
};

}  // namespace orvex::test
