// TLogOn's parts made on first use (assistant, report, active process) and
// its data shortcuts: the call of a server method through the active
// process, with the session's client descriptor first.
#include "client/data/uActiveProcess.h"
#include "client/data/uDataRequest.h"
#include "client/data/uDictionaryClient.h"
#include "client/data/uProcessMetaInfo.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uLogOn.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset_filter.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

// Creates `prog_id` and starts it with `logon`; throws what either throws.
DispatchPtr CreateStarted(const char* prog_id, const DispatchPtr& logon) {
  DispatchPtr object = CreateAutomationObject(prog_id);
  CallByName(*object, "StartUp", DISPATCH_METHOD, {Variant::Dispatch(logon)});
  return object;
}

}  // namespace

// Created once and cached. Without a key session nothing is created and the result is null. A
// failed creation is logged and rethrown, and assistant_ stays empty, so the next call tries
// again.
DispatchPtr TLogOn::Assistant() {
  if (!assistant_ && key_session_) {
    try {
      // CreateStarted assigns only after both creation and StartUp succeed, so a half-started
      // object is never cached.
      assistant_ = CreateStarted("VelmoCli.Assistant", shared_from_this());
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "No se pudo crear el componente Assistant. (LgO015)", e);
      throw;
    }
  }
  return assistant_;
}

// Same caching and failure rules as Assistant, for the report component.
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

// Unlike Assistant and Report, this needs no key session. A failure is logged and swallowed, so
// callers get null instead of an exception, and the next call retries.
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

// Asks the company session, or else the administrator session, for the interface of the stored
// module_ and process_ pair. Returns null when neither session exists.
DispatchPtr TLogOn::ProcessMetaInfo() {
  DispatchPtr session = ActiveSession();
  if (!session) return nullptr;
  return DispatchOf(CallByName(*session, "ProcessInterfaceOf", DISPATCH_METHOD,
                               {Variant::I4(module_), Variant::I4(process_)}));
}

// Returns the MinimaVersionSoportada value of file_name's row in the key session's file list. The
// result is empty without a key session, on an empty list, when the file is not found, or when the
// value is empty or null.
std::string TLogOn::GetMinSupportedVersion(const std::string& file_name) {
  if (!key_session_) return "";
  std::shared_ptr<Recordset> files = key_session_->FileList();
  if (files->Eof()) return "";
  // The shared file list may have been left positioned elsewhere, so it is rewound before the
  // search.
  files->MoveFirst();
  // The name is quoted so that a file name containing quote characters cannot break the criterion.
  if (!files->Find("NombreArchivo = " + QuotedCriterionText(file_name))) return "";
  const Variant& value = files->Value("MinimaVersionSoportada");
  return value.IsEmptyOrNull() ? "" : value.ToText();
}

// ---------------------------------------------------------------- shortcuts

std::shared_ptr<TActiveProcess> TLogOn::ShortcutProcess(std::string& descriptor) {
  // An active process that is not a TActiveProcess counts as missing, just like a failed creation,
  // for which ActiveProcess returns null.
  auto process = std::dynamic_pointer_cast<TActiveProcess>(ActiveProcess());
  DispatchPtr session = ActiveSession();
  if (!process || !session) throw AutomationError(kHrFail, "TLogOn: no hay una sesión activa para pedir datos");
  // The descriptor is read on every call, so a changed company session is picked up.
  descriptor = CallByName(*session, "ClientDescriptor", DISPATCH_PROPERTYGET).ToText();
  return process;
}

// Each shortcut passes the session's client descriptor as the first argument to the matching
// active-process method. When no process or session exists, it throws before any server call.
Variant TLogOn::GetData(const std::string& xml_params, Variant& data) {
  std::string descriptor;
  return ShortcutProcess(descriptor)->GetData(descriptor, xml_params, data);
}

Variant TLogOn::GetDataPageEx(const std::string& lcn, Variant& data, Variant& page_size, const Variant& move_to,
                              Variant& page_info, const Variant& filter_info) {
  std::string descriptor;
  return ShortcutProcess(descriptor)->GetDataPageEx(descriptor, lcn, data, page_size, move_to, page_info, filter_info);
}

Variant TLogOn::GetDataPageXML(Variant& xml_params, Variant& data) {
  TLogScope scope("TLogOn.GetDataPageXML");
  try {
    TXMLGetData document;
    // The parameters are parsed only to log the logical component name; the unchanged xml_params
    // is what gets forwarded.
    document.Load(xml_params.Deref().ToText());
    LogFile().Write(ltAudit, "TLogOn.GetDataPageXML LCN: " + document.LogicalComponentName());
    std::string descriptor;
    return ShortcutProcess(descriptor)->GetDataPageXML(descriptor, xml_params, data);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TLogOn.GetDataPageXML", e);
    throw;
  }
}

// After the server call returns, the lookup data of the written server component is refreshed. If
// the call throws, no refresh happens.
Variant TLogOn::Apply(const std::string& lcn, Variant& data, Variant& type_apply, Variant& last_record_id) {
  std::string descriptor;
  Variant result = ShortcutProcess(descriptor)->Apply(descriptor, lcn, data, type_apply, last_record_id);
  RefreshLookup(ServerComponentName(lcn));
  return result;
}

Variant TLogOn::Execute(const std::string& lcn, const Variant& input, Variant& output) {
  std::string descriptor;
  Variant result = ShortcutProcess(descriptor)->Execute(descriptor, lcn, input, output);
  RefreshLookup(ServerComponentName(lcn));
  return result;
}

// Does nothing without the key's ILogonAdmin face, or when the process meta-info is not a
// TProcessMetaInfo.
void TLogOn::RefreshLookup(const std::string& component) {
  if (!key_admin_) return;
  auto meta = std::dynamic_pointer_cast<TProcessMetaInfo>(ProcessMetaInfo());
  if (meta) meta->RefreshLookup(component, *key_admin_);
}

}  // namespace orvex
