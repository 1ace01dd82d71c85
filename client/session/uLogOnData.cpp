// TLogOn's parts made on first use (assistant, report, active process) and
// its data shortcuts: the call of a server method through the active
// process, with the session's client descriptor first.
#include "client/data/uDictionaryClient.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uLogOn.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/automation_error.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

constexpr int32_t kCompModeLookUp = 2;

DispatchPtr DispatchOf(const Variant& value) {
  const Variant& v = value.Deref();
  return v.vt() == VT_DISPATCH || v.vt() == VT_UNKNOWN ? v.ToDispatch() : nullptr;
}

// `lcn` up to its first "\": the component that names the server.
std::string ComponentOf(const std::string& lcn) { return lcn.substr(0, lcn.find('\\')); }

// Creates `prog_id` and starts it with `logon`; throws what either throws.
DispatchPtr CreateStarted(const char* prog_id, const DispatchPtr& logon) {
  DispatchPtr object = CreateAutomationObject(prog_id);
  CallByName(*object, "StartUp", DISPATCH_METHOD, {Variant::Dispatch(logon)});
  return object;
}

}  // namespace

DispatchPtr TLogOn::Assistant() {
  if (!assistant_ && key_session_) {
    try {
      assistant_ = CreateStarted("VelmoCli.Assistant", shared_from_this());
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "No se pudo crear el componente Assistant. (LgO015)", e);
      throw;
    }
  }
  return assistant_;
}

DispatchPtr TLogOn::Report() {
  if (!report_ && key_session_) {
    try {
      report_ = CreateStarted("VelmoCli.Report", shared_from_this());
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "No se pudo crear el componente Report: (LgO016)", e);
      throw;
    }
  }
  return report_;
}

DispatchPtr TLogOn::ActiveProcess() {
  if (!active_process_) {
    try {
      active_process_ = CreateStarted("VelmoCli.ActiveProcess", shared_from_this());
    } catch (const std::exception& e) {
      active_process_.reset();
      LogFile().WriteException(ltError, "Obteniendo la interface de proceso activo (LgO014)", e);
    }
  }
  return active_process_;
}

DispatchPtr TLogOn::ProcessMetaInfo() {
  DispatchPtr session = ActiveSession();
  if (!session) return nullptr;
  return DispatchOf(CallByName(*session, "ProcessInterfaceOf", DISPATCH_METHOD,
                               {Variant::I4(module_), Variant::I4(process_)}));
}

std::string TLogOn::GetMinSupportedVersion(const std::string& file_name) {
  if (!key_session_) return "";
  std::shared_ptr<Recordset> files = key_session_->FileList();
  if (files->Eof()) return "";
  files->MoveFirst();
  if (!files->Find("NombreArchivo = " + QuotedCriterionText(file_name))) return "";
  const Variant& value = files->Value("MinimaVersionSoportada");
  return value.IsEmptyOrNull() ? "" : value.ToText();
}

// ---------------------------------------------------------------- shortcuts

Variant TLogOn::Shortcut(const std::string& lcn, const char* server_member, bool by_component, const char* method,
                         std::vector<Variant> args) {
  DispatchPtr process = ActiveProcess();
  DispatchPtr session = ActiveSession();
  if (!process || !session) throw AutomationError(kHrFail, "TLogOn." + std::string(method) + ": no hay sesión activa");
  // The connections are closed whatever the call gave, so that a failed
  // call leaves no server connection behind.
  struct Closer {
    DispatchPtr process;
    ~Closer() {
      try {
        CallByName(*process, "CloseConnection", DISPATCH_METHOD);
      } catch (const std::exception& e) {
        LogFile().WriteException(ltError, "TLogOn.CloseConnection", e);
      }
    }
  } closer{process};
  std::vector<Variant> server_args;
  if (by_component) server_args.push_back(Variant(ComponentOf(lcn)));
  DispatchPtr server = DispatchOf(CallByName(*process, server_member, DISPATCH_PROPERTYGET, server_args));
  if (!server) throw AutomationError(kHrFail, "TLogOn." + std::string(method) + ": sin servidor para " + lcn);
  args.insert(args.begin(), CallByName(*session, "ClientDescriptor", DISPATCH_PROPERTYGET));
  return CallByName(*server, method, DISPATCH_METHOD, std::move(args));
}

Variant TLogOn::GetDataPageEx(const std::string& lcn, Variant& data, Variant& page_size, const Variant& move_to,
                              const Variant& page_info, const Variant& filter_info) {
  return Shortcut(lcn, "ReadServerEx", true, "GetDataPage",
                  {Variant(lcn), Variant::ByRef(&data), Variant::ByRef(&page_size), move_to, page_info, filter_info});
}

Variant TLogOn::Apply(const std::string& lcn, Variant& data, Variant& type_apply, Variant& last_record_id) {
  const bool coordinated = !type_apply.Deref().IsEmptyOrNull() && type_apply.Deref().ToInt32() != 0;
  Variant result = Shortcut(lcn, coordinated ? "ApplyCoordinatorServer" : "WriteServer", false, "Apply",
                            {Variant(lcn), Variant::ByRef(&data), Variant::ByRef(&type_apply),
                             Variant::ByRef(&last_record_id)});
  RefreshLookup(ComponentOf(lcn));
  return result;
}

Variant TLogOn::Execute(const std::string& lcn, const Variant& input, Variant& output) {
  Variant result =
      Shortcut(lcn, "ProcessServerEx", true, "Execute", {Variant(lcn), input, Variant::ByRef(&output)});
  RefreshLookup(ComponentOf(lcn));
  return result;
}

void TLogOn::RefreshLookup(const std::string& component) {
  if (!key_admin_) return;
  const std::string lookup_class =
      CallByName(*key_admin_, "ClassGUIDFromLogicalCName", DISPATCH_METHOD,
                 {Variant(component), Variant::I4(kCompModeLookUp)})
          .ToText();
  DispatchPtr meta = ProcessMetaInfo();
  if (!meta) return;
  DispatchPtr lookups = DispatchOf(CallByName(*meta, "LookupServers", DISPATCH_PROPERTYGET));
  if (!lookups) return;
  if (lookup_class.empty()) {
    CallByName(*lookups, "Refresh", DISPATCH_METHOD);
    return;
  }
  if (DispatchPtr lookup = DispatchOf(CallByName(*lookups, "Add", DISPATCH_METHOD, {Variant(component)}))) {
    CallByName(*lookup, "Refresh", DISPATCH_METHOD);
  }
  CallByName(*lookups, "Delete", DISPATCH_METHOD, {Variant(component)});
}

}  // namespace orvex
