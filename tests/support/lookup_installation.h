// Key 1001 of a state root of the test's own, whose lookups reach the
// application-server double: the real OvSysInfo serves the key's client
// record (LookUp settings naming the double on loopback, socket type), the
// double serves the fixture's tables, the key session of VelmoCli gives its
// administration face, and our lookup client manager is in the process's
// class registry. The log writes every level to the root's log file.
//
// Header only: the tests that use it link the libraries it needs
// (client_session, appserver_double), which testsupport does not.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "client/data/uLookUpClientManager.h"
#include "client/session/uKeyInfoLogOn.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/sample_installation.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"

namespace orvex::test {

class LookupInstallation {
 public:
  explicit LookupInstallation(
      appserver::AppServerFixture fixture = appserver::LoadFixture(appserver::SampleFixtureFiles()))
      : server_(std::move(fixture)) {
    WriteFile(root_ / "var/lib/Orvex/Log.Ini",
              ReplaceAll(LogIniDefaultConfig((root_ / "var/lib/Orvex/Logs/").string()),
                         "Archivo_Texto_Nivel=1\n", "Archivo_Texto_Nivel=4095\n"));
    ResetLogFileForTests();
    TOvSysInfoStub::ClearCaches();
    server_.Start();
    WriteClientInstallation(root_ / "app", "SRV1");
    Registry hklm(RootKey::kLocalMachine);
    const std::string client = "Software\\Orvex\\Velmo\\1001\\Client";
    // Lookups have settings of their own, apart from the data server.
    hklm.Write(client, "UniqueConnection", RegValue::Dword(0));
    hklm.Write(client, "LookUpCompName", RegValue::String("127.0.0.1"));
    hklm.Write(client, "LookUpConnType", RegValue::Dword(2));
    hklm.Write(client, "LookupPort", RegValue::Dword(server_.port()));
    hklm.Write(client, "LookUpTimeout", RegValue::Dword(10000));
    daemon_ = std::make_unique<SysInfoDaemon>();
    ClassRegistry::Instance().Add(LookUpClientManagerClassInfo());
    session_ = TKeyInfoLogOn::Create("1001");
  }
  ~LookupInstallation() {
    if (session_) session_->DropInterface();
    ClassRegistry::Instance().Clear();
    CloseLocalConnections();
    server_.Stop();
    ResetLogFileForTests();
  }
  LookupInstallation(const LookupInstallation&) = delete;
  LookupInstallation& operator=(const LookupInstallation&) = delete;

  bool running() const { return daemon_->running(); }
  // The key session's administration face (IAdmin).
  DispatchPtr Admin() { return session_->Admin(); }
  // Its logon administration face (ILogonAdmin).
  DispatchPtr LogonAdmin() { return session_->LogonAdmin(); }
  const std::filesystem::path& root() const { return root_.path(); }
  // Where the key's lookups keep their local files.
  std::filesystem::path WorkingDir() const { return root_ / "var/lib/Orvex/1001/Wrk"; }
  AppServerDouble& server() { return server_; }
  // How many times the double was asked for the lookup `lcn`.
  int Fetches(const std::string& lcn) const {
    int count = 0;
    for (const AppServerCall& call : server_.calls()) {
      if (call.method == "GetLookUp" && call.args.size() > 2 &&
          EqualsNoCase(call.args[2].Deref().ToText(), lcn)) {
        ++count;
      }
    }
    return count;
  }
  std::string Log() const { return ReadFile(LogFile().GetLogFile()); }

 private:
  TempRoot root_;
  AppServerDouble server_;
  std::unique_ptr<SysInfoDaemon> daemon_;
  std::shared_ptr<TKeyInfoLogOn> session_;
};

}  // namespace orvex::test
