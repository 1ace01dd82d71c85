// Key 1001 as a module program's process sees it: the lookup installation
// (real OvSysInfo, the application-server double on loopback, the key
// session) with the key's data settings naming the double, plus stand-ins
// for the objects built elsewhere: the company session of company "01" (its
// user ANA and her key information, whose mask manager is the double's) and
// a logon object whose process meta-information is ours.
//
// Header only, like lookup_installation.h; the tests that use it link
// client_session and appserver_double.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/data/uProcessMetaInfo.h"
#include "client/session/velmocli_program.h"
#include "platform/registry.h"
#include "remoting/UControlesMix.h"
#include "tests/support/lookup_installation.h"
#include "tests/support/stand_in_object.h"

namespace orvex::test {

// The sample, with a second name served by the class of POLIZAS and a name
// that has a read class only.
inline appserver::AppServerFixture ProcessFixture() {
  appserver::FixtureFiles files = appserver::SampleFixtureFiles();
  files["tables/DICTIONARY_GETBUSINESSOBJECTS_LOGICAL.csv"] +=
      "POLIZAS_RESUMEN,1,1,1,\nSOLO_LECTURA,2,,,\n";
  return appserver::LoadFixture(files);
}

inline constexpr const char* kMaskManagerProgId = "Velmo_MaskCli.VelmoMaskCli";

class ProcessInstallation {
 public:
  ProcessInstallation() : key_(ProcessFixture()) {
    // VelmoCli's classes, as its program serves them: the key session makes
    // its dictionary client by ProgID, the active process its analyser.
    for (const ClassInfo& info : VelmoCliProgramClasses()) ClassRegistry::Instance().Add(info);
    Registry hklm(RootKey::kLocalMachine);
    const std::string client = "Software\\Orvex\\Velmo\\1001\\Client";
    hklm.Write(client, "DataCompName", RegValue::String("127.0.0.1"));
    hklm.Write(client, "DataConnType", RegValue::Dword(2));
    hklm.Write(client, "DataPort", RegValue::Dword(key_.server().port()));
    hklm.Write(client, "DataTimeout", RegValue::Dword(10000));
    masks_.ComputerName = "127.0.0.1";
    masks_.Port = key_.server().port();
    masks_.ServerName = kMaskManagerProgId;
    masks_.ConnectChecked(10000);
    key_info_ = std::make_shared<StandInObject>(StandInObject::Members{
        {"ProcessMetaInfo_RS", Forward(key_.LogonAdmin(), "ProcessMetaInfo_RS")},
        {"ClassGUIDFromLogicalCName", Forward(key_.LogonAdmin(), "ClassGUIDFromLogicalCName")},
        {"ProgIDFromClassGUID", Forward(key_.LogonAdmin(), "ProgIDFromClassGUID")},
        {"DictionaryClient", Forward(key_.LogonAdmin(), "DictionaryClient")},
        {"HLNumber", Forward(key_.Admin(), "HLNumber")},
        {"Mask", Value(Variant::Dispatch(masks_.AppServer()))},
    });
    auto user = std::make_shared<StandInObject>(StandInObject::Members{
        {"KeyInfo", Value(Variant::Dispatch(key_info_))}, {"Name", Value(Variant("ANA"))}});
    company_ = std::make_shared<StandInObject>(StandInObject::Members{
        {"ClientDescriptor", Value(Variant("D-77"))},
        {"CompanyID", Value(Variant("01"))},
        {"UserConnector", Value(Variant::Dispatch(user))},
        {"ValidateAction", Value(Variant(true))},
        {"GetHelpFileName",
         [](std::vector<Variant>& args) {
           return Variant("AYUDA-" + args.at(0).Deref().ToText() + "-" +
                          args.at(1).Deref().ToText() + ".CHM");
         }},
    });
  }
  ~ProcessInstallation() {
    if (meta_) meta_->DropInterface();
  }
  ProcessInstallation(const ProcessInstallation&) = delete;
  ProcessInstallation& operator=(const ProcessInstallation&) = delete;

  LookupInstallation& key() { return key_; }
  AppServerDouble& server() { return key_.server(); }
  // The company session stand-in (IClientSession).
  DispatchPtr Company() const { return company_; }
  // Its user's key information (ILogonAdmin).
  DispatchPtr KeyInfo() const { return key_info_; }

  // The process meta-information of `module`/`process`, started with the
  // company session; kept for the logon object.
  std::shared_ptr<TProcessMetaInfo> StartProcess(int32_t module, int32_t process) {
    if (meta_) meta_->DropInterface();
    meta_ = std::make_shared<TProcessMetaInfo>();
    CallByName(*meta_, "StartUp", DISPATCH_METHOD,
               {Variant::Dispatch(company_), Variant(module), Variant(process)});
    return meta_;
  }

  // A logon object with the key's data settings and name resolution, whose
  // current process is the last one started (none before).
  DispatchPtr LogOn() {
    return std::make_shared<StandInObject>(StandInObject::Members{
        {"HLMachine", Forward(key_.Admin(), "HLMachine")},
        {"DataConnType", Forward(key_.Admin(), "DataConnType")},
        {"DataTimeOut", Forward(key_.Admin(), "DataTimeOut")},
        {"DataPort", Forward(key_.Admin(), "DataPort")},
        {"ClassGUIDFromLogicalCName", Forward(key_.LogonAdmin(), "ClassGUIDFromLogicalCName")},
        {"ProgIDFromClassGUID", Forward(key_.LogonAdmin(), "ProgIDFromClassGUID")},
        {"ProcessMetaInfo",
         [this](std::vector<Variant>&) { return meta_ ? Variant::Dispatch(meta_) : Variant(); }},
    });
  }

  // The calls of `method` the double received.
  std::vector<AppServerCall> CallsOf(const std::string& method) {
    std::vector<AppServerCall> found;
    for (const AppServerCall& call : key_.server().calls()) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }

 private:
  LookupInstallation key_;
  TComponentConnectionDV masks_;
  DispatchPtr key_info_;
  DispatchPtr company_;
  std::shared_ptr<TProcessMetaInfo> meta_;
};

}  // namespace orvex::test
