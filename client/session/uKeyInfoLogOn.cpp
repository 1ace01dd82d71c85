/*
 * Publishes the key session to automation clients through two member tables, ILogonAdmin and
 * IAdmin, each built once and filled with small lambdas that unwrap Variant arguments, call the
 * session and wrap its result. A face object holds the session by shared pointer and answers its
 * own table first and the other table second. The session keeps each face only by weak pointer, so
 * faces live as long as their callers hold them and are rebuilt after all callers drop them. The
 * rest of the file holds the session's configuration reads, logon list, splash count and teardown.
 */
#include "client/session/uKeyInfoLogOn.h"

#include <filesystem>
#include <system_error>

#include "client/session/controller_messages.h"
#include "client/session/ufrmLogOn.h"
#include "client/data/velmocli_library.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/automation/dispatch_object.h"
#include "remoting/UControlesMix.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

using Session = std::shared_ptr<TKeyInfoLogOn>;

// A face of the session: an automation object whose members act on it. The
// session is one object with two interfaces, so a face also answers, by
// name, the members of the other one.
class TKeyInfoFace : public AutomationObject {
 public:
  // The tables are held by reference; in this file they come from the function-local static tables
  // of AdminMembers and LogonAdminMembers, which last for the whole process.
  TKeyInfoFace(Session session, const MemberTable& members, const MemberTable& other)
      : session_(std::move(session)), members_(members), other_(other) {}
  std::string ClassName() const override { return "TKeyInfoLogOn"; }
  TKeyInfoLogOn& session() { return *session_; }

 protected:
  const MemberTable& Members() const override { return members_; }
  const MemberTable* SecondMembers() const override { return &other_; }

 private:
  Session session_;
  const MemberTable& members_;
  const MemberTable& other_;
};

// Turns a function of the session into a property getter: the entry's lambda reaches the session
// through the face and ignores the argument list.
template <class F>
MemberEntry Get(const char* name, F fn) {
  return PropertyGet<TKeyInfoFace>(name, 0, [fn](TKeyInfoFace& face, std::vector<Variant>&) {
    return fn(face.session());
  });
}

// Same for methods, but the function also gets the argument list, so it can read arguments and
// write back through by-reference ones.
template <class F>
MemberEntry Call(const char* name, F fn) {
  return Method<TKeyInfoFace>(name, 0, [fn](TKeyInfoFace& face, std::vector<Variant>& args) {
    return fn(face.session(), args);
  });
}

Variant Nothing() { return Variant(); }

// The automation name also serves as the audit name, while record_name picks the client record
// value; HLMachine thus reads DataCompName but logs Get_HLMachine.
MemberEntry ConfigTextGetter(const char* name, const char* record_name) {
  return Get(name, [name, record_name](TKeyInfoLogOn& s) { return Variant(s.ConfigText(name, record_name)); });
}

// Unlike ConfigTextGetter, the audit name is passed apart from the automation name, so the two may
// differ; the int is narrowed to int32_t for the Variant.
MemberEntry ConfigIntegerGetter(const char* name, const char* getter, const char* record_name) {
  return Get(name, [getter, record_name](TKeyInfoLogOn& s) {
    return Variant(static_cast<int32_t>(s.ConfigInteger(getter, record_name)));
  });
}

// Built on the first call and kept for the process; VelmoCliMembers gets the interface name and
// class name along with the entries.
const MemberTable& AdminMembers() {
  static const MemberTable table = VelmoCliMembers(
      "IAdmin", "TKeyInfoLogOn",
      {
          Call("WriteToLog",
               [](TKeyInfoLogOn&, std::vector<Variant>& args) {
                 std::string text = Argument(args, 0).Deref().ToText();
                 // Empty texts are skipped, so no blank audit lines are written.
                 if (!text.empty()) LogFile().WriteAudit(text);
                 return Nothing();
               }),
          Call("AssignSystemDir", [](TKeyInfoLogOn&, std::vector<Variant>&) { return Nothing(); }),
          Call("CheckMsgs", [](TKeyInfoLogOn&, std::vector<Variant>&) { return Nothing(); }),
          Get("HLNumber", [](TKeyInfoLogOn& s) { return Variant(s.HLNumber()); }),
          ConfigTextGetter("HLMachine", "DataCompName"),
          ConfigTextGetter("DataCompName", "DataCompName"),
          ConfigIntegerGetter("DataConnType", "DataConnType", "DataConnType"),
          ConfigIntegerGetter("DataTimeOut", "DataTimeOut", "DataTimeout"),
          ConfigIntegerGetter("DataPort", "DataPort", "DataPort"),
          ConfigTextGetter("LookUpCompName", "LookUpCompName"),
          // The getter's entry has always said DataTimeOut here; log readers
          // may look for it.
          ConfigIntegerGetter("LookUpConnType", "DataTimeOut", "LookUpConnType"),
          ConfigIntegerGetter("LookUpTimeOut", "LookUpTimeOut", "LookUpTimeout"),
          ConfigIntegerGetter("LookUpPort", "LookUpPort", "LookupPort"),
          ConfigTextGetter("ReportCompName", "ReportCompName"),
          ConfigIntegerGetter("ReportConnType", "ReportConnType", "ReportConnType"),
          ConfigIntegerGetter("ReportTimeOut", "ReportTimeOut", "ReportTimeout"),
          ConfigIntegerGetter("ReportPort", "ReportPort", "ReportPort"),
          ConfigIntegerGetter("ServerConnectionType", "ServerConnectionType", "DataConnType"),
          ConfigIntegerGetter("ServerTimeOut", "ServerTimeOut", "DataTimeout"),
          Get("SystemDir", [](TKeyInfoLogOn& s) { return Variant(s.SystemDir()); }),
          Get("WorkingDir", [](TKeyInfoLogOn& s) { return Variant(s.WorkingDir()); }),
          Get("InstalledModules", [](TKeyInfoLogOn&) { return Variant(std::string()); }),
          Get("Enabled", [](TKeyInfoLogOn& s) { return Variant(s.Enabled()); }),
          Get("ClientConfig", [](TKeyInfoLogOn&) { return Nothing(); }),
          Call("StateOfHL",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // The state goes back through the first argument, which the caller passes by
                 // reference; the return value says whether the check succeeded.
                 int32_t state = 0;
                 bool ok = s.StateOfHL(state);
                 Argument(args, 0).DerefMutable() = Variant(state);
                 return Variant(ok);
               }),
          Call("NotifyConnectionError",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.NotifyConnectionError();
                 return Nothing();
               }),
          Get("SvrSession", [](TKeyInfoLogOn& s) {
            // A null session becomes an empty Variant rather than a dispatch value.
            DispatchPtr session = s.SvrSession();
            return session ? Variant::Dispatch(session) : Variant();
          }),
          Get("SystemVersion", [](TKeyInfoLogOn& s) { return Variant(s.SystemVersion()); }),
          Get("SystemMode", [](TKeyInfoLogOn& s) { return Variant(s.SystemMode()); }),
      });
  return table;
}

const MemberTable& LogonAdminMembers() {
  static const MemberTable table = VelmoCliMembers(
      "ILogonAdmin", "TKeyInfoLogOn",
      {
          Call("LoggedUsers", [](TKeyInfoLogOn& s, std::vector<Variant>&) { return s.LoggedUsers(); }),
          Call("LogUser",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // The fifth argument is both input and output: an empty or null value starts as
                 // an empty text, and whatever LogUser leaves in error is written back into it.
                 std::string error = Argument(args, 4).Deref().IsEmptyOrNull() ? "" : Argument(args, 4).Deref().ToText();
                 DispatchPtr user = s.LogUser(Argument(args, 0).Deref().ToText(), Argument(args, 1).Deref().ToText(),
                                              Argument(args, 2).Deref().ToText(), Argument(args, 3).Deref().ToBool(),
                                              error);
                 Argument(args, 4).DerefMutable() = Variant(error);
                 return user ? Variant::Dispatch(user) : Variant();
               }),
          Call("LogOffUser",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // Both arguments are passed as mutable references so LogOffUser can clear the
                 // caller's user and company.
                 s.LogOffUser(Argument(args, 0).DerefMutable(), Argument(args, 1).DerefMutable());
                 return Nothing();
               }),
          Call("ReconnectLogons", [](TKeyInfoLogOn& s, std::vector<Variant>&) { return Variant(s.ReconnectLogons()); }),
          Get("Mask", [](TKeyInfoLogOn& s) {
            DispatchPtr mask = s.Mask();
            return mask ? Variant::Dispatch(mask) : Variant();
          }),
          Call("AddClient",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // AddClient's int result is narrowed to int32_t for the Variant.
                 return Variant(static_cast<int32_t>(s.AddClient(Argument(args, 0).Deref().ToDispatch())));
               }),
          Call("DeleteClient",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 return Variant(s.DeleteClient(Argument(args, 0).Deref().ToDispatch()));
               }),
          Call("LogOnItems",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // LogOnItem gives nullptr for an index outside 0 to LogOnCount-1, for example
                 // index 3 when three logons are registered.
                 return Variant::Dispatch(s.LogOnItem(Argument(args, 0).Deref().ToInt32()));
               }),
          Call("RefreshTabSheet", [](TKeyInfoLogOn&, std::vector<Variant>&) { return Nothing(); }),
          Call("ClassGUIDFromLogicalCName",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // Forwarded by name to the dictionary client, which DictionaryClient creates on
                 // first use; if it cannot be started, the exception leaves this member.
                 return CallByName(*s.DictionaryClient(), "ClassGUIDFromLogicalCName", DISPATCH_METHOD,
                                   {Argument(args, 0).Deref(), Argument(args, 1).Deref()});
               }),
          Call("ProgIDFromClassGUID",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 return CallByName(*s.DictionaryClient(), "ProgIDFromClassGUID", DISPATCH_METHOD,
                                   {Argument(args, 0).Deref()});
               }),
          Call("RefreshSystemInfo",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.RefreshSystemInfo();
                 return Nothing();
               }),
          Get("DictionaryClient", [](TKeyInfoLogOn& s) { return Variant::Dispatch(s.DictionaryClient()); }),
          Get("AdditionalFields_RS",
              [](TKeyInfoLogOn& s) {
                // These two properties are read from the dictionary client by name and returned
                // exactly as it answers.
                return CallByName(*s.DictionaryClient(), "AdditionalFields_RS", DISPATCH_PROPERTYGET);
              }),
          Get("ProcessMetaInfo_RS",
              [](TKeyInfoLogOn& s) {
                return CallByName(*s.DictionaryClient(), "ProcessMetaInfo_RS", DISPATCH_PROPERTYGET);
              }),
          Call("CloseApps",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.CloseApps();
                 return Nothing();
               }),
          Call("KillLogon",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 s.KillLogon(Argument(args, 0).Deref().ToInt32());
                 return Nothing();
               }),
          Call("LaunchManualUpdate",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.LaunchManualUpdate();
                 return Nothing();
               }),
          Call("OpenSvrSession",
               [](TKeyInfoLogOn& s, std::vector<Variant>& args) {
                 // As with StateOfHL, the state goes back through a by-reference argument, here
                 // the second, after the machine name in the first.
                 int32_t state = 0;
                 bool ok = s.OpenSvrSession(Argument(args, 0).Deref().ToText(), state);
                 Argument(args, 1).DerefMutable() = Variant(state);
                 return Variant(ok);
               }),
          Call("CloseSvrSession",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.CloseSvrSession();
                 return Nothing();
               }),
          Call("CheckPlatformVersion",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) { return Variant(s.CheckPlatformVersion()); }),
          Call("DropInterface",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.DropInterface();
                 return Nothing();
               }),
          Call("ShowSplash",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.ShowSplash();
                 return Nothing();
               }),
          Call("HideSplash",
               [](TKeyInfoLogOn& s, std::vector<Variant>&) {
                 s.HideSplash();
                 return Nothing();
               }),
          Get("LogOnCount", [](TKeyInfoLogOn& s) { return Variant(static_cast<int32_t>(s.LogOnCount())); }),
          Get("GeneralAdministrator",
              [](TKeyInfoLogOn& s) { return Variant(s.ConfigText("GeneralAdministrator", "AdminApp")); }),
          Get("SplashOpen", [](TKeyInfoLogOn& s) { return Variant(s.SplashOpen()); }),
          Get("UpdateExpressVersionChecked",
              [](TKeyInfoLogOn& s) { return Variant(s.update_express_version_checked); }),
          PropertyPut<TKeyInfoFace>("UpdateExpressVersionChecked", 0,
                                    [](TKeyInfoFace& face, std::vector<Variant>& args) {
                                      // Writes the session's public flag directly;
                                      // RunPlatformCheck also sets it when the express version
                                      // check passes.
                                      face.session().update_express_version_checked =
                                          Argument(args, 0).Deref().ToBool();
                                      return Nothing();
                                    }),
      });
  return table;
}

// Returns the face while some caller still holds it, otherwise makes a new one and remembers it
// only weakly. The session therefore never keeps its own faces alive, which would form a cycle,
// because each face holds the session.
DispatchPtr FaceOf(std::weak_ptr<IDispatchObject>& held, Session session, const MemberTable& members,
                   const MemberTable& other) {
  if (DispatchPtr face = held.lock()) return face;
  DispatchPtr face = std::make_shared<TKeyInfoFace>(std::move(session), members, other);
  held = face;
  return face;
}

}  // namespace

// The constructor is private and the object must live in a shared_ptr, because LogonAdmin, Admin
// and FromFace call shared_from_this.
std::shared_ptr<TKeyInfoLogOn> TKeyInfoLogOn::Create(std::string hl_number, MessagePoster post) {
  return std::shared_ptr<TKeyInfoLogOn>(new TKeyInfoLogOn(std::move(hl_number), std::move(post)));
}

// Only the connection component is made here; the client record is read later, by Client.
TKeyInfoLogOn::TKeyInfoLogOn(std::string hl_number, MessagePoster post)
    : hl_number_(std::move(hl_number)), post_(std::move(post)), connection_(std::make_unique<TComponentConnectionDV>()) {}

TKeyInfoLogOn::~TKeyInfoLogOn() = default;

// The client record is fetched once per session and kept; every configuration read after that uses
// the same record.
TSysClient& TKeyInfoLogOn::Client() {
  if (!client_) client_ = TOvSysInfoGateWay::SysClientNewInstance(hl_number_);
  return *client_;
}

// Reads by record_name and logs by getter; for example ConfigText("HLMachine", "DataCompName")
// logs "TKeyInfoLogOn.Get_HLMachine Result : " followed by the value.
std::string TKeyInfoLogOn::ConfigText(const std::string& getter, const std::string& record_name) {
  std::string value = Client().GetString(record_name);
  LogFile().WriteAudit("TKeyInfoLogOn.Get_" + getter + " Result : " + value);
  return value;
}

int TKeyInfoLogOn::ConfigInteger(const std::string& getter, const std::string& record_name) {
  int value = Client().GetInteger(record_name);
  LogFile().WriteAudit("TKeyInfoLogOn.Get_" + getter + " Result : " + std::to_string(value));
  return value;
}

std::string TKeyInfoLogOn::SystemDir() { return ConfigText("SystemDir", "SystemDir"); }

// Reads SystemDir from the client record directly, so unlike SystemDir it writes no audit entry.
bool TKeyInfoLogOn::Enabled() { return !Client().SystemDir().empty(); }

std::string TKeyInfoLogOn::WorkingDir() {
  std::string folder = ConfigText("WorkingDir", "WorkingDir");
  if (!folder.empty()) {
    // Errors from creating the folder are ignored; the name is returned whether or not the folder
    // exists.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  return folder;
}

// Each face answers its own table first and the other table second, so either face reaches every
// member of the session.
DispatchPtr TKeyInfoLogOn::LogonAdmin() { return FaceOf(logon_admin_, shared_from_this(), LogonAdminMembers(), AdminMembers()); }

DispatchPtr TKeyInfoLogOn::Admin() { return FaceOf(admin_, shared_from_this(), AdminMembers(), LogonAdminMembers()); }

// Null logons are not stored; the result is -1 in every case.
int TKeyInfoLogOn::AddClient(const DispatchPtr& logon) {
  if (logon) logons_.push_back(logon);
  return -1;
}

// Compares pointers, so only the same object matches, and only its first occurrence is removed.
bool TKeyInfoLogOn::DeleteClient(const DispatchPtr& logon) {
  for (auto it = logons_.begin(); it != logons_.end(); ++it) {
    if (*it == logon) {
      logons_.erase(it);
      return true;
    }
  }
  return false;
}

DispatchPtr TKeyInfoLogOn::LogOnItem(int index) const {
  // The negative check comes before the cast to size_t, which would turn -1 into a huge index.
  if (index < 0 || static_cast<size_t>(index) >= logons_.size()) return nullptr;
  return logons_[static_cast<size_t>(index)];
}

// Only TKeyInfoFace objects give a session; any other dispatch object, or null, yields nullptr
// through dynamic_cast.
std::shared_ptr<TKeyInfoLogOn> TKeyInfoLogOn::FromFace(const DispatchPtr& face) {
  auto* known = dynamic_cast<TKeyInfoFace*>(face.get());
  return known ? known->session().shared_from_this() : nullptr;
}

void TKeyInfoLogOn::DropInterface() {
  // The flag keeps a nested call, made while users or the dictionary are being dropped, from
  // starting the teardown again.
  if (dropping_) return;
  dropping_ = true;
  DropUsers();
  // Then the logons, last first.
  while (!logons_.empty()) logons_.pop_back();
  mask_manager_.reset();
  // The pointer is moved out first, so dictionary_ is already empty while its DropInterface runs,
  // and a failure there still leaves it released.
  if (DispatchPtr dictionary = std::move(dictionary_)) {
    try {
      CallByName(*dictionary, "DropInterface", DISPATCH_METHOD);
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "TKeyInfoLogOn.DropInterface", e);
    }
  }
  // Cleared after the teardown, so only calls made during it are ignored.
  dropping_ = false;
}

void TKeyInfoLogOn::ShowSplash() {
  // The splash is shown only for the outermost call, and only with an interactive user, no logons,
  // key state other than 2 and a count of 0. The count rises on every call regardless, so each
  // ShowSplash needs a matching HideSplash.
  if (interactive_ && interactive_() && logons_.empty() && key_state_ != 2 && splash_count_ == 0) {
    if (splash_callback_) {
      std::vector<std::string> info = ProductInfo();
      // ProductInfo returns SystemType, CountryCode, Category, so indices 0, 2 and 1 map to the
      // callback's type, category and country.
      splash_callback_(SystemDir(), info[0], info[2], info[1]);
    }
    Post(kMsgShowSplash);
  }
  ++splash_count_;
}

void TKeyInfoLogOn::HideSplash() {
  // An unmatched HideSplash must not leave the count below zero, where it
  // would keep CloseSvrSession from ever closing.
  if (splash_count_ > 0) --splash_count_;
  // The hide message is posted on every call with an interactive user, not only when the count
  // reaches zero.
  if (interactive_ && interactive_()) Post(kMsgHideSplash);
}

void TKeyInfoLogOn::CloseApps() {
  // Works on a copy, so logons removed while their programs are told to quit do not disturb the
  // loop.
  const std::vector<DispatchPtr> logons = logons_;
  for (auto it = logons.rbegin(); it != logons.rend(); ++it) {
    try {
      // Each logon's AppHandle is read by name; a logon that fails is logged and the loop goes on.
      PostQuitToApplication(CallByName(**it, "AppHandle", DISPATCH_PROPERTYGET).ToInt64());
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "TKeyInfoLogOn.CloseApps", e);
    }
  }
}

void TKeyInfoLogOn::KillLogon(int index) {
  std::string title;
  try {
    // The title is read before removal so that both the audit entry and the error entry can name
    // the program.
    DispatchPtr logon = LogOnItem(index);
    if (logon) title = CallByName(*logon, "AppTitle", DISPATCH_PROPERTYGET).ToText();
    // A missing index and a failed removal raise the same exception, which the catch below logs
    // with KLO014, so no exception leaves this method.
    if (!logon || !DeleteClient(logon)) {
      throw std::runtime_error("No fue posible eliminar la referencia al Logon - KillLogon");
    }
    CallByName(*logon, "DropInterface", DISPATCH_METHOD);
    LogFile().WriteAudit(title + " fue removida ");
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Liberando referencias de Logueo (" + title + ") (KLO014)");
  }
}

void TKeyInfoLogOn::LaunchManualUpdate() {
  TLogScope scope("TKeyInfoLogOn.LaunchManualUpdate");
  int32_t state = 0;
  // StateOfHL may open the session along with its version check; the message appears only when
  // that succeeds and a user is present.
  if (StateOfHL(state) && interactive_ && interactive_()) {
    Ui().Ask(UiKind::kInformation, "Actualización: El sistema se encuentra actualizado.", {UiAnswer::kOk});
  }
}

}  // namespace orvex
