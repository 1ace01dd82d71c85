// The key session's dictionary client and its platform version check.
#include <memory>

#include "client/session/busy_guard.h"
#include "client/session/controller_messages.h"
#include "client/session/uFrmFileVersion.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uPlatformAdmin.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/automation/dispatch_object.h"
#include "platform/process_env.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "update/uUpdate.h"
#include "update/uUpdateAdministrator.h"

namespace orvex {
namespace {

constexpr const char* kDictionaryClientClass = "VelmoCli.DictionaryClient";
constexpr const char* kCheckEntry = "TKeyInfoLogOn.CheckPlatformVersion";

// Adds a trailing slash unless the folder is empty or already ends with one; "sys" becomes "sys/",
// so a file name such as MenuA.Exe can be appended directly.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// The client is cached only after StartUp succeeds. StartUp gets the LogonAdmin face, which holds
// the session, so the dictionary can call back into it.
DispatchPtr TKeyInfoLogOn::DictionaryClient() {
  if (dictionary_) return dictionary_;
  DispatchPtr dictionary = CreateAutomationObject(kDictionaryClientClass);
  try {
    CallByName(*dictionary, "StartUp", DISPATCH_METHOD, {Variant::Dispatch(LogonAdmin())});
  } catch (const std::exception&) {
    LogFile().Write(ltError, "No se pudo crear el componente DictionaryClient (KLO027)");
    try {
      CallByName(*dictionary, "DropInterface", DISPATCH_METHOD);
    } catch (const std::exception&) {
      // Released below in any case.
    }
    // The error is rethrown and dictionary_ stays empty, so the next call builds a fresh client.
    throw;
  }
  dictionary_ = dictionary;
  return dictionary_;
}

std::shared_ptr<Recordset> TKeyInfoLogOn::FileList() {
  Variant list = CallByName(*DictionaryClient(), "Files_rs", DISPATCH_PROPERTYGET);
  const Variant& value = list.Deref();
  // Only a dispatch value that is a Recordset is accepted; anything else ends in the exception
  // below.
  auto files = value.vt() == VT_DISPATCH ? std::dynamic_pointer_cast<Recordset>(value.ToDispatch()) : nullptr;
  if (!files) throw std::runtime_error("el diccionario no entregó la lista de archivos");
  return files;
}

void TKeyInfoLogOn::RefreshSystemInfo() {
  // With no server session, reading SvrSession connects, and the dictionary is not refreshed.
  if (!server_session_) {
    SvrSession();
    return;
  }
  CallByName(*DictionaryClient(), "RefreshSystemInfo", DISPATCH_METHOD);
}

bool TKeyInfoLogOn::CheckPlatformVersion() {
  TLogScope scope(kCheckEntry);
  // Keys not set for automatic update pass at once, with no file checks.
  if (!EsUpdateAutomatico(hl_number_)) return true;
  // Only a passed check is cached, because platform_checked_ takes the result; after a failure the
  // next call checks again.
  if (platform_checked_) return platform_check_result_;
  BusyGuard checking(checking_platform_,
                     "TKeyInfoLogOn.CheckPlatformVersion: ya hay una verificación de versión en curso para la llave " +
                         hl_number_);
  bool result = false;
  std::string message;
  // Separates an exception from a check that ran and failed: after an exception, both cached flags
  // keep their old values.
  bool completed = false;
  try {
    RunPlatformCheck(result, message);
    completed = true;
  } catch (const std::exception& e) {
    LogFile().WriteException(
        ltError, "Durante la lectura de archivos y servidor para la actualización de las aplicaciones cliente (KLO023)",
        e);
  }
  // Closed whatever the outcome, including after an exception.
  TFrmFileVersion::Close();
  if (completed) {
    platform_check_result_ = result;
    platform_checked_ = result;
  }
  Post(kMsgUpdateDone);
  if (!result) {
    if (!message.empty()) {
      // The administrator's message is said once per key in the log; the
      // user still sees it each time.
      const bool needs_administrator = message == MensajeRequiereAdministrador(hl_number_);
      if (!needs_administrator || !administrator_needed_logged_) {
        LogFile().Write(ltError, message + " (KLO024)");
      }
      if (needs_administrator) administrator_needed_logged_ = true;
      if (Interactive()) Ui().ShowMessage(UiKind::kWarning, message + "\r\nEsta aplicación se cerrará.");
    }
    Post(kMsgPlatformCheckFailed);
  }
  return result;
}

void TKeyInfoLogOn::RunPlatformCheck(bool& result, std::string& message) {
  const std::string platform_folder = ObtenerCarpeta(hl_number_, "OVCOMMONFILESCLIENTE");
  const std::string system_dir = WithSlash(ObtenerSystemDir(hl_number_));
  std::shared_ptr<Recordset> list;
  try {
    CallByName(*DictionaryClient(), "RefreshSystemInfo", DISPATCH_METHOD);
    list = FileList();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, kCheckEntry, e);
    message = "Se detectaron problemas durante la inicialización de la aplicación";
    return;
  }
  Recordset& files = *list;
  // Without an interactive user, no window is opened.
  if (Interactive()) TFrmFileVersion::Show(hl_number_);

  // Starts the update administrator program for `group`; the check then
  // fails, so that the program closes and the update can replace files.
  auto start_program = [&](const std::string& group, const std::string& caller) {
    Post(kMsgUpdating);
    if (!UsuarioPuedeInstalar()) {
      message = MensajeRequiereAdministrador(hl_number_);
      return;
    }
    try {
      ExecuteUpdateAdministrator(group, platform_folder, caller, " HLNumber=" + hl_number_);
    } catch (const std::exception& e) {
      message = e.what();
    }
  };
  // Updates `group` through the update administrator's automation class.
  auto update_group = [&](const std::string& group) {
    Post(kMsgUpdating);
    result = EjecutarActualizador(group, hl_number_, message);
  };

  // The update administrator's own files first: it updates everything else.
  result = CheckVersion(kGrupoActualizador, files, 0, hl_number_, message);
  // When the updater's own files are out of date, it is updated, then copied to the platform
  // folder, then registered, stopping at the first step that fails; each failure is logged with
  // its message.
  if (!result) {
    update_group(kGrupoActualizador);
    if (!result) {
      LogFile().Write(ltError, std::string(kCheckEntry) + " Error al ejecutar el actualizador con el mensaje: " + message);
    } else if (!(result = CopiarActualizador(kGrupoActualizador, files, platform_folder, hl_number_, message))) {
      LogFile().Write(ltError, std::string(kCheckEntry) + " Error al copiar el actualizador a la carpeta " + message);
    } else if (!(result = EjecutarRegistracion(kGrupoActualizador, files, platform_folder, hl_number_, message))) {
      LogFile().Write(ltError, std::string(kCheckEntry) +
                                   " Error al Ejecutar la registracion del actualizador  con el mensaje: " + message);
    }
  }
  if (!result) return;

  // With UpdateExpress at 1, one check over all files replaces the group checks below. If it
  // fails, the update administrator is started for the client platform, with this program as
  // caller.
  if (Client().UpdateExpress() == 1) {
    result = CheckVersion("", files, 0, hl_number_, message, true);
    if (result) {
      update_express_version_checked = true;
    } else {
      start_program(kGrupoPlataformaCliente, ProgramPath().string());
    }
    return;
  }
  // The common groups are checked in order; the first one out of date starts the update
  // administrator and ends the check, and result stays false.
  for (const char* group : {kGrupoPlataformaComunCliente, kGrupoPlataformaComunCompartido}) {
    result = CheckVersion(group, files, 0, hl_number_, message);
    if (!result) {
      start_program(group, system_dir + "MenuA.Exe");
      return;
    }
  }
  // The client platform is checked for module 0 and then for every module, updating in place; a
  // failed update ends the check.
  for (int module : {0, kTodosLosModulos}) {
    result = CheckVersion(kGrupoPlataformaCliente, files, module, hl_number_, message);
    if (!result) update_group(kGrupoPlataformaCliente);
    if (!result) return;
  }
  // The administrator group is checked only when the client record says it exists, and its outcome
  // becomes the check's result.
  if (Client().AdminExist()) {
    result = CheckVersion(kGrupoAdministrador, files, 0, hl_number_, message);
    if (!result) update_group(kGrupoAdministrador);
  }
}

}  // namespace orvex
