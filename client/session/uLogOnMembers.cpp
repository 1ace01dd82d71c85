// TLogOn's automation members (ILogOn): the arguments as module programs
// pass them, turned into the logon's operations.
#include <optional>

#include "client/data/velmocli_library.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uLogOn.h"
#include "client/session/ufrmLogOn.h"
#include "common/uOvWriteToLog.h"
#include "platform/text.h"

namespace orvex {
namespace {

using Args = std::vector<Variant>;

// Reads argument i through any by-reference wrapper and gives an empty string for an empty or null
// variant, so an omitted optional text argument reaches the logon as "".
std::string Text(Args& args, size_t i) {
  const Variant& v = Argument(args, i).Deref();
  return v.IsEmptyOrNull() ? std::string() : v.ToText();
}
// Same as Text but numeric: an empty or null variant becomes 0 instead of going through ToInt32.
int Int(Args& args, size_t i) {
  const Variant& v = Argument(args, i).Deref();
  return v.IsEmptyOrNull() ? 0 : v.ToInt32();
}
// A password argument: an empty variant is no password.
std::optional<std::string> Password(Args& args, size_t i) {
  // Only an empty or null variant gives std::nullopt; a variant holding empty text still gives an
  // engaged optional with "", so the two cases reach LogServer apart.
  const Variant& v = Argument(args, i).Deref();
  if (v.IsEmptyOrNull()) return std::nullopt;
  return v.ToText();
}
// Writes through the dereferenced argument, so a caller that passed a variable by reference sees
// the new value after the call returns.
void SetOut(Args& args, size_t i, Variant value) { Argument(args, i).DerefMutable() = std::move(value); }
Variant Nothing() { return Variant(); }
// A null object pointer becomes an empty variant rather than a dispatch variant holding null.
Variant Object(const DispatchPtr& object) { return object ? Variant::Dispatch(object) : Variant(); }

// The caller's company: "-1" stands for none.
std::string CompanyArgument(const std::string& text) { return Trim(text) == "-1" ? "" : text; }
// The caller's user: the bare domain "ORVEX\" stands for none.
std::string UserArgument(const std::string& text) { return EqualsNoCase(Trim(text), "ORVEX\\") ? "" : text; }

// The arguments shared by the six LogServer* members; `with_company` and
// `with_password` say which of the optional ones the member has.
LogonRequest Request(Args& args, int mode, bool with_password, bool with_company) {
  // Arguments are taken strictly in order, and the optional password and company slots shift every
  // later index. LogServerUser (company, no password) reads hl 0, type 1, user 2, company 3, title
  // 4, handle 5, module 6, process 7. LogServerDomainAdminEx (password, no company) reads hl 0,
  // type 1, user 2, password 3, then title 4 through process 7.
  LogonRequest r;
  size_t i = 0;
  r.mode = mode;
  r.hl_number = Text(args, i++);
  r.user_type = Int(args, i++);
  r.user_name = UserArgument(Text(args, i++));
  if (with_password) r.password = Password(args, i++);
  if (with_company) r.company_id = CompanyArgument(Text(args, i++));
  r.app_title = Text(args, i++);
  r.app_handle = Int(args, i++);  // 32-bit handle, sign-extended
  r.module_number = Int(args, i++);
  r.process_number = Int(args, i++);
  return r;
}

// Each of the six LogServer* entries is made here. The lambda captures mode and flags by value
// because it outlives this call inside the static member table.
MemberEntry LogServerMember(const char* name, int mode, bool with_password, bool with_company) {
  return Method<TLogOn>(name, 0, [=](TLogOn& logon, Args& args) {
    LogonRequest request = Request(args, mode, with_password, with_company);
    std::string err;
    const bool ok = logon.LogServer(request, err);
    // Only the Ex variants, the ones that carry a password, return the error text. It goes into
    // the last argument whatever its index, so LogServerUserEx with ten arguments writes slot 9.
    // The other variants drop the text and return only the boolean.
    if (with_password) SetOut(args, args.size() - 1, Variant(err));
    return Variant(ok);
  });
}

// A configuration member of the key session's IAdmin face; `none` without
// a key session.
MemberEntry KeyValue(const char* name, const char* key_member, Variant none) {
  // The member name is exposed on ILogOn and key_member is read as a property from the key
  // session's Admin object. Without a key session the caller gets `none`: empty text, I4 0 or an
  // empty variant, depending on the entry.
  return PropertyGet<TLogOn>(name, 0, [=](TLogOn& logon, Args&) {
    std::shared_ptr<TKeyInfoLogOn> session = logon.KeySession();
    return session ? CallByName(*session->Admin(), key_member, DISPATCH_PROPERTYGET) : none;
  });
}

// A member the key session's ILogonAdmin face answers.
MemberEntry KeyAdminCall(const char* name, MemberKind kind) {
  // The same name serves as the ILogOn member and as the member called on LogonAdmin, and the
  // caller's arguments are forwarded unchanged. Without a key session the answer is an empty
  // variant whatever the kind.
  auto forward = [name, kind](TLogOn& logon, Args& args) {
    std::shared_ptr<TKeyInfoLogOn> session = logon.KeySession();
    if (!session) return Variant();
    return CallByName(*session->LogonAdmin(), name,
                      kind == MemberKind::kMethod ? DISPATCH_METHOD : DISPATCH_PROPERTYGET, args);
  };
  return kind == MemberKind::kMethod ? Method<TLogOn>(name, 0, forward) : PropertyGet<TLogOn>(name, 0, forward);
}

// A read of the dictionary client.
MemberEntry DictionaryValue(const char* name, const char* dictionary_member) {
  // Forwards the caller's arguments to a property of the key session's dictionary client and
  // answers an empty variant when there is no key session.
  return PropertyGet<TLogOn>(name, 0, [=](TLogOn& logon, Args& args) {
    std::shared_ptr<TKeyInfoLogOn> session = logon.KeySession();
    if (!session) return Variant();
    return CallByName(*session->DictionaryClient(), dictionary_member, DISPATCH_PROPERTYGET, args);
  });
}

// Builds the ILogOn member list once, for the static table in Members; the explicit entries come
// first and the looped Admin-backed properties are appended after them.
std::vector<MemberEntry> Entries() {
  std::vector<MemberEntry> e{
      LogServerMember("LogServerUser", kModeUser, false, true),
      LogServerMember("LogServerUserEx", kModeUser, true, true),
      LogServerMember("LogServerDomainAdmin", kModeDomainAdmin, false, false),
      LogServerMember("LogServerDomainAdminEx", kModeDomainAdmin, true, false),
      LogServerMember("LogServerVelmoAdmin", kModeVelmoAdmin, false, false),
      LogServerMember("LogServerVelmoAdminEx", kModeVelmoAdmin, true, false),
      Method<TLogOn>("LogWebUser", 0,
                     [](TLogOn& l, Args& a) {
                       // The error slot (argument 4) is read before the call and its value is
                       // passed in, so LogWebUser starts from the caller's text. Its final value
                       // is written back to the same slot.
                       std::string err = Text(a, 4);
                       const bool ok = l.LogWebUser(Text(a, 0), Text(a, 1), Text(a, 2), Text(a, 3), err);
                       SetOut(a, 4, Variant(err));
                       return Variant(ok);
                     }),
      Method<TLogOn>("LogWebCompany", 0,
                     [](TLogOn& l, Args& a) {
                       // Unlike LogWebUser, the error starts empty here and is written back to
                       // argument 1.
                       std::string err;
                       const bool ok = l.LogWebCompany(Text(a, 0), err);
                       SetOut(a, 1, Variant(err));
                       return Variant(ok);
                     }),
      Method<TLogOn>("LogWebApp", 0,
                     [](TLogOn& l, Args& a) {
                       std::string err;
                       const bool ok = l.LogWebApp(Int(a, 0), Int(a, 1), err);
                       SetOut(a, 2, Variant(err));
                       return Variant(ok);
                     }),
      Method<TLogOn>("ValidateApp", 0,
                     [](TLogOn& l, Args& a) {
                       // Both state (argument 2) and error (argument 3) are in/out: they are read
                       // before ValidateApp, which may change them, and both are written back
                       // afterwards, state as a 32-bit integer.
                       int32_t state = Int(a, 2);
                       std::string err = Text(a, 3);
                       const bool ok = l.ValidateApp(Int(a, 0), Int(a, 1), state, err);
                       SetOut(a, 2, Variant::I4(state));
                       SetOut(a, 3, Variant(err));
                       return Variant(ok);
                     }),
      Method<TLogOn>("ValidateAppEx", 0,
                     [](TLogOn& l, Args& a) {
                       // Takes four plain inputs and returns only the result, with no argument
                       // written back.
                       return Variant(l.ValidateAppEx(Int(a, 0), Text(a, 1), Int(a, 2), Int(a, 3)));
                     }),
      Method<TLogOn>("ChangeCompany", 0,
                     [](TLogOn& l, Args& a) {
                       // The error (argument 1) is in/out: the caller's text is passed in and the
                       // final value is written back to the same slot.
                       std::string err = Text(a, 1);
                       const bool ok = l.ChangeCompany(Text(a, 0), err);
                       SetOut(a, 1, Variant(err));
                       return Variant(ok);
                     }),
      Method<TLogOn>("FindUser", 0,
                     [](TLogOn& l, Args& a) {
                       // The third argument is converted with ToBool directly instead of going
                       // through the Int or Text helpers.
                       return Variant(l.FindUser(Text(a, 0), Text(a, 1), Argument(a, 2).Deref().ToBool()));
                     }),
      Method<TLogOn>("CheckState", 0, [](TLogOn& l, Args&) { return Variant(l.CheckState()); }),
      Method<TLogOn>("NotifyConnectionError", 0,
                     [](TLogOn& l, Args&) {
                       // With no key session this does nothing and still returns an empty variant.
                       if (auto session = l.KeySession()) session->NotifyConnectionError();
                       return Nothing();
                     }),
      Method<TLogOn>("DropInterface", 0,
                     [](TLogOn& l, Args&) {
                       l.DropInterface();
                       return Nothing();
                     }),
      Method<TLogOn>("WriteToLog", 0,
                     [](TLogOn& l, Args& a) {
                       l.WriteToLog(Text(a, 0));
                       return Nothing();
                     }),
      Method<TLogOn>("SendStatus", 0, [](TLogOn&, Args&) { return Nothing(); }),
      KeyAdminCall("ClassGUIDFromLogicalCName", MemberKind::kMethod),
      KeyAdminCall("ProgIDFromClassGUID", MemberKind::kMethod),
      Method<TLogOn>("ApplicationSplash", 0, [](TLogOn&, Args&) { return Nothing(); }),
      Method<TLogOn>("GetMinSupportedVersion", 0,
                     [](TLogOn& l, Args& a) { return Variant(l.GetMinSupportedVersion(Text(a, 0))); }),
      Method<TLogOn>("CheckPlatformVersion", 0,
                     [](TLogOn& l, Args&) {
                       // Answers false without a key session rather than an empty variant.
                       auto session = l.KeySession();
                       return Variant(session ? session->CheckPlatformVersion() : false);
                     }),
      Method<TLogOn>("Apply", 0,
                     [](TLogOn& l, Args& a) {
                       // Data and type are copied out of the arguments. The fourth argument is
                       // passed as a mutable reference, so whatever Apply stores there reaches the
                       // caller.
                       Variant data = Argument(a, 1).Deref();
                       Variant type = Argument(a, 2).Deref();
                       return l.Apply(Text(a, 0), data, type, Argument(a, 3).DerefMutable());
                     }),
      Method<TLogOn>("GetDataPageEx", 0,
                     [](TLogOn& l, Args& a) {
                       // Arguments 1, 2 and 4 are passed writable, and 3 and 5 read-only; the
                       // result of GetDataPageEx is returned unchanged.
                       return l.GetDataPageEx(Text(a, 0), Argument(a, 1).DerefMutable(), Argument(a, 2).DerefMutable(),
                                              Argument(a, 3).Deref(), Argument(a, 4).DerefMutable(),
                                              Argument(a, 5).Deref());
                     }),
      Method<TLogOn>("GetData", 0,
                     [](TLogOn& l, Args& a) { return l.GetData(Text(a, 0), Argument(a, 1).DerefMutable()); }),
      Method<TLogOn>("GetDataPageXML", 0,
                     [](TLogOn& l, Args& a) {
                       // Both arguments are passed writable, so GetDataPageXML can hand values
                       // back through either of them.
                       return l.GetDataPageXML(Argument(a, 0).DerefMutable(), Argument(a, 1).DerefMutable());
                     }),
      Method<TLogOn>("Execute", 0,
                     [](TLogOn& l, Args& a) {
                       // The first argument is text, the second is read-only and the third is
                       // writable for the result of Execute.
                       return l.Execute(Text(a, 0), Argument(a, 1).Deref(), Argument(a, 2).DerefMutable());
                     }),
      PropertyGet<TLogOn>("HLMachine", 0,
                          [](TLogOn& l, Args&) {
                            // HLMachine is answered by the Admin property DataCompName, with empty
                            // text when there is no key session.
                            auto session = l.KeySession();
                            return session ? CallByName(*session->Admin(), "DataCompName", DISPATCH_PROPERTYGET)
                                           : Variant(std::string());
                          }),
      PropertyGet<TLogOn>("AppHandle", 0, [](TLogOn& l, Args&) { return Variant::I8(l.AppHandle()); }),
      PropertyGet<TLogOn>("AppTitle", 0, [](TLogOn& l, Args&) { return Variant(l.AppTitle()); }),
      PropertyGet<TLogOn>("ModuleNumber", 0, [](TLogOn& l, Args&) { return Variant::I4(l.ModuleNumber()); }),
      PropertyGet<TLogOn>("ProcessNumber", 0, [](TLogOn& l, Args&) { return Variant::I4(l.ProcessNumber()); }),
      PropertyGet<TLogOn>("Opciones", 0, [](TLogOn& l, Args&) { return Variant(l.Opciones()); }),
      PropertyGet<TLogOn>("LogState", 0, [](TLogOn& l, Args&) { return Variant::I4(l.LogStateValue()); }),
      PropertyGet<TLogOn>("HelpID", 0, [](TLogOn& l, Args&) { return Variant::I4(l.HelpID()); }),
      PropertyGet<TLogOn>("HelpFile", 0, [](TLogOn& l, Args&) { return Variant(l.HelpFile()); }),
      PropertyGet<TLogOn>("RefCount", 0,
                          [](TLogOn& l, Args&) {
                            // The holders other than this call's own.
                            return Variant::I4(static_cast<int32_t>(l.weak_from_this().use_count()));
                          }),
      PropertyGet<TLogOn>("ActiveUser", 0, [](TLogOn& l, Args&) { return Object(l.ActiveUser()); }),
      PropertyGet<TLogOn>("ActiveSession", 0, [](TLogOn& l, Args&) { return Object(l.ActiveSession()); }),
      PropertyGet<TLogOn>("Assistant", 0, [](TLogOn& l, Args&) { return Object(l.Assistant()); }),
      PropertyGet<TLogOn>("Report", 0, [](TLogOn& l, Args&) { return Object(l.Report()); }),
      PropertyGet<TLogOn>("ActiveProcess", 0, [](TLogOn& l, Args&) { return Object(l.ActiveProcess()); }),
      PropertyGet<TLogOn>("ProcessMetaInfo", 0, [](TLogOn& l, Args&) { return Object(l.ProcessMetaInfo()); }),
      PropertyGet<TLogOn>("ClientConfig", 0, [](TLogOn&, Args&) { return Variant(); }),
      KeyAdminCall("Mask", MemberKind::kPropertyGet),
      KeyAdminCall("AdditionalFields_RS", MemberKind::kPropertyGet),
      PropertyGet<TLogOn>("Audit", 0,
                          [](TLogOn& l, Args&) {
                            // Audit comes from the Admin object of the key session, and is an
                            // empty variant when there is none.
                            auto session = l.KeySession();
                            return session ? CallByName(*session->Admin(), "Audit", DISPATCH_PROPERTYGET) : Variant();
                          }),
      DictionaryValue("Files", "Files_rs"),
      DictionaryValue("Servers", "Servers_rs"),
      DictionaryValue("KeyFields_rs", "KeyFields_rs"),
  };
  // Each name is both the ILogOn property and the Admin property it reads, and it defaults to
  // empty text without a session.
  for (const char* text : {"HLNumber", "SystemDir", "WorkingDir", "DataCompName", "LookUpCompName", "ReportCompName",
                           "SystemVersion"}) {
    e.push_back(KeyValue(text, text, Variant(std::string())));
  }
  // The numeric settings default to I4 0 without a key session, so callers always get an integer.
  for (const char* number : {"ServerConnectionType", "ServerTimeOut", "DataConnType", "DataTimeOut", "LookUpConnType",
                             "LookUpTimeOut", "ReportConnType", "ReportTimeOut", "DataPort", "LookUpPort", "ReportPort",
                             "SystemMode"}) {
    e.push_back(KeyValue(number, number, Variant::I4(0)));
  }
  // ProductInfo has no typed default: without a key session it is an empty variant.
  e.push_back(KeyValue("ProductInfo", "ProductInfo", Variant()));
  return e;
}

}  // namespace

// The function-local static is built on first use and shared by every TLogOn, so Entries runs once
// per process; C++ makes that first initialisation happen only once even across threads.
const MemberTable& TLogOn::Members() const {
  static const MemberTable table = VelmoCliMembers("ILogOn", "TLogOn", Entries());
  return table;
}

// Second dispatch face (IApplicationNotifier), also built once and returned by address.
const MemberTable* TLogOn::SecondMembers() const {
  // The parameters are not used: workstations are told the code only.
  static const MemberTable table = VelmoCliMembers(
      "IApplicationNotifier", "TLogOn",
      {
          Method<TLogOn>("BroadcastNotification", 0,
                         [](TLogOn& l, Args& a) {
                           // Nothing is sent when no logon form is current or this logon has no
                           // key session; the call still returns an empty variant.
                           TfrmLogOn* controller = TfrmLogOn::Current();
                           if (controller && l.KeySession()) {
                             // The notification code is sent as decimal text, for example 7
                             // becomes "7", addressed by the key's HLNumber.
                             controller->Broadcast(l.KeySession()->HLNumber(), std::to_string(Int(a, 0)));
                           }
                           return Nothing();
                         }),
          Method<TLogOn>("SendNotification", 0,
                         [](TLogOn& l, Args& a) {
                           TfrmLogOn* controller = TfrmLogOn::Current();
                           if (controller && l.KeySession()) {
                             // Argument 0 is passed as text and argument 1 as the decimal code,
                             // both under the key's HLNumber.
                             controller->SendMsg(l.KeySession()->HLNumber(), Text(a, 0), std::to_string(Int(a, 1)));
                           }
                           return Nothing();
                         }),
      });
  return &table;
}

// Created through make_shared so that the object is owned by a shared_ptr, which the RefCount
// property's weak_from_this needs to report a count.
DispatchPtr MakeLogOn() { return std::make_shared<TLogOn>(); }

}  // namespace orvex
