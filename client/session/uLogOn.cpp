// The logon sequence of TLogOn and the checks it is made of.
#include "client/session/uLogOn.h"

#include <cstdio>

#include "client/session/process_modules.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uPlatformAdmin.h"
#include "client/session/ufrmLogOn.h"
#include "client/session/user_names.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "remoting/local_caller.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "update/uUpdate.h"
#include "update/uUpdateAdministrator.h"

namespace orvex {
namespace {

constexpr int kLogModeOn = 0;   // lmLogOn
constexpr int kLogModeOff = 1;  // lmLogOff

// Empty until SetDialogFactory; while it is empty, LogServer always runs the sequence without a
// dialog.
LogonDialogFactory& DialogFactory() {
  static LogonDialogFactory factory;
  return factory;
}

// The text a key validation gives for the state it reached.
const char* StateText(int32_t state) {
  // States without a text give nullptr, and ValidateHLKey then adds no error for them.
  switch (state) {
    case lsOk: return "No posee acceso al proceso.";
    case lsHLSUnavailable: return "Servidor No Disponible.";
    case lsHLSBroken: return "La conexión con el servidor está interrumpida.";
    case lsHLSVersionMisMatch: return "Incompatibilidad de Versiones.";
    case lsConnected:
      return "El acceso a la empresa está suspendido por el administrador.\rContactelo si desea más información.";
    default: return nullptr;
  }
}

// The texts of an array variant (every element), or of a text.
std::vector<std::string> TextsOf(const Variant& value) {
  // A by-reference variant is read through; an empty or null value gives no texts.
  const Variant& v = value.Deref();
  std::vector<std::string> out;
  if (v.IsArray()) {
    for (const Variant& element : v.Array().elements) out.push_back(TextOf(element));
  } else if (!v.IsEmptyOrNull()) {
    out.push_back(v.ToText());
  }
  return out;
}

}  // namespace

TLogOn::TLogOn() = default;

TLogOn::~TLogOn() = default;

void TLogOn::SetDialogFactory(LogonDialogFactory factory) { DialogFactory() = std::move(factory); }

bool TLogOn::Interactive() const { return TOvApplication::IsInteractiveUser(); }

// Succeeds only when a controller exists and knows the key. It then fills key_, key_session_,
// key_admin_ and hl_number_, with hl_number_ taken from the key session.
bool TLogOn::FindKeySession(const std::string& hl_number) {
  TfrmLogOn* controller = TfrmLogOn::Current();
  if (!controller) return false;
  key_ = controller->ExistsKey(hl_number);
  if (!key_) return false;
  key_session_ = controller->KeySession(hl_number);
  key_admin_ = key_session_->LogonAdmin();
  hl_number_ = key_session_->HLNumber();
  return true;
}

std::string TLogOn::HLMachine() const {
  // Empty when no key has been found.
  return key_ ? TextOf(CallByName(*key_, "DataCompName", DISPATCH_PROPERTYGET)) : std::string();
}

int32_t TLogOn::ServerConnectionType() const {
  return key_ ? CallByName(*key_, "ServerConnectionType", DISPATCH_PROPERTYGET).ToInt32() : 0;
}

int32_t TLogOn::SystemMode() const { return key_session_ ? key_session_->SystemMode() : 0; }

// False without a key session; otherwise StateOfHL's result, which may include a reconnect.
bool TLogOn::CheckState() {
  if (!key_session_) return false;
  int32_t state = 0;
  return key_session_->StateOfHL(state);
}

// ---------------------------------------------------------------- the sequence

bool TLogOn::LogServer(const LogonRequest& request, std::string& err) {
  TLogScope scope("TLogOn.LogServer");
  bool result = false;
  try {
    // The handle is checked before anything is stored.
    if (!CallerOwnsHandle(request.app_handle, err)) return false;
    app_handle_ = request.app_handle;
    app_title_ = request.app_title;
    // A program that names no module (-1) asks for no process validation,
    // whatever its process number.
    int module = 0;
    // Module_number 0 leaves module 0. For -1, module becomes 0 and then falls back to -1 at the
    // next step. Otherwise module is the process's module, or module_number when that gives 0; for
    // example, 7 with an unknown process stays 7.
    if (request.module_number != 0) {
      module = request.module_number == -1 ? 0 : ModuleOfProcess(request.process_number);
      if (module == 0) module = request.module_number;
    }
    // A logon already Ok or Broken refuses another LogServer.
    if (log_state_ == lsOk || log_state_ == lsHLSBroken) {
      LogFile().Write(ltAudit, "TLogOn.LogServer: LogState Broken or Ok. Salida");
      return false;
    }
    user_name_ = request.user_name;
    if (!FindKeySession(request.hl_number)) {
      LogFile().Write(ltAudit, "TLogOn.LogServer: fKeyInfoLO no asignado");
      return false;
    }
    int32_t state = 0;
    // Only busy and version mismatch stop here; any other failure goes on to the sequence, which
    // validates the key itself.
    if (!key_session_->StateOfHL(state) && (state == lsBusy || state == lsHLSVersionMisMatch)) {
      log_state_ = state;
      return false;
    }
    // False means an update is needed; log_state_ is then a mismatch and the program has been told
    // to quit.
    const bool updated = EvaluoActualizaciones(module);
    LogFile().WriteResult(ltAudit, "TLogOn.LogServer: EvaluoActualizaciones: ", updated);
    bool logged = false;
    if (updated) {
      // The dialog is used only when no password was given, the user is interactive and a factory
      // is set.
      logged = !request.password && Interactive() && DialogFactory() ? LogSecuenceWithSplash(request)
                                                                      : LogSecuence(request, err);
      LogFile().WriteResult(ltAudit, "TLogOn.LogServer: LogSecuence: ", logged);
    }
    if (!logged) {
      // DropInterface sets log_state_ to unavailable, so the state that explains the failure is
      // put back.
      const int32_t kept = log_state_;
      DropInterface();
      log_state_ = kept;
    } else if (module != -1 && request.process_number != -1) {
      if (!ValidateProcess(module, request.process_number, err)) {
        DropInterface();
        // Set after DropInterface, which would otherwise overwrite it.
        log_state_ = lsAppAccessDenied;
      } else {
        RegisterApplication(module, request.process_number);
        result = true;
      }
    } else {
      result = true;
    }
    LogFile().WriteResult(ltAudit, "TLogOn.LogServer:", result);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TLogOn.LogServer", e);
    // Logged, then passed on to the caller.
    throw;
  }
  return result;
}

void TLogOn::RegisterApplication(int module, int process) {
  // The program is registered on the active session only if one exists, but it is always recorded
  // and added as a client of the key session.
  if (DispatchPtr session = ActiveSession()) {
    CallByName(*session, "AddAppInfo", DISPATCH_METHOD,
               {Variant::I4(static_cast<int32_t>(app_handle_)), Variant(app_title_), Variant::I4(module),
                Variant::I4(process)});
  }
  module_ = module;
  process_ = process;
  key_session_->AddClient(shared_from_this());
  registered_ = true;
  // SendStatus (lmLogOn) has no effect of its own.
}

// True means the logon may go on. An express update is checked once per key session. Otherwise
// only a non-zero module has its platform version checked.
bool TLogOn::EvaluoActualizaciones(int module) {
  TLogScope scope("TLogOn.EvaluoActualizaciones");
  if (!EsUpdateAutomatico(hl_number_)) return true;
  std::string message;
  if (TOvSysInfoGateWay::SysClientNewInstance(hl_number_)->UpdateExpress() == 1) {
    if (key_session_->update_express_version_checked) return true;
    // Set before the check, so later logons on this key session skip it even after a failed check.
    key_session_->update_express_version_checked = true;
    std::shared_ptr<Recordset> files = key_session_->FileList();
    if (CheckVersion(kGrupoEjecutableCliente, *files, 0, hl_number_, message, true)) return true;
    log_state_ = lsHLSVersionMisMatch;
    StartModuleUpdate(kGrupoEjecutableCliente, "");
    return false;
  }
  if (module != 0) {
    std::shared_ptr<Recordset> files = key_session_->FileList();
    if (CheckModulePlatformVersion(module, *files, message, hl_number_)) return true;
    log_state_ = lsHLSVersionMisMatch;
    StartModuleUpdate(kGrupoPlataformaModulo, std::to_string(module));
    return false;
  }
  return true;
}

void TLogOn::StartModuleUpdate(const std::string& group, const std::string& caller) {
  if (!Interactive()) {
    LogFile().Write(ltEventViewer, "Es necesario actualizar la versión del sistema");
  } else if (!UsuarioPuedeInstalar()) {
    LogFile().Write(ltError, MensajeRequiereAdministrador(hl_number_));
  } else {
    try {
      ExecuteUpdateAdministrator(group, ObtenerCarpeta(hl_number_, "OVCOMMONFILESCLIENTE"), caller,
                                 " HLNumber=" + hl_number_);
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "TLogOn.EvaluoActualizaciones", e);
    }
  }
  // The module program is told to close, so that its files can be replaced.
  PostQuitToApplication(app_handle_);
}

// A program gives its own window only: the handle must be the calling
// process (or 0, none), so that no program can have another one closed.
// Calls made inside this process are the program's own.
bool TLogOn::CallerOwnsHandle(int64_t app_handle, std::string& err) {
  const std::optional<LocalCaller> caller = CurrentLocalCaller();
  if (app_handle == 0 || !caller || app_handle == caller->pid) return true;
  err = "El identificador de ventana " + std::to_string(app_handle) + " no es del programa que llama (proceso " +
        std::to_string(caller->pid) + "): un programa sólo puede dar el suyo, su número de proceso, o 0 (LgO017)";
  LogFile().Write(ltError, err);
  return false;
}

bool TLogOn::LogSecuence(const LogonRequest& request, std::string& err) {
  LogFile().Write(ltStart, "TLogOn.LogSecuence");
  // The key's machine; ValidateHLKeyEx may replace it with the one that answered.
  std::string machine = HLMachine();
  bool result = ValidateHLKeyEx(machine, err);
  if (result) {
    SplitName name = SplitUserName(request.user_name);
    // Without a domain, SystemMode 1 supplies "ORVEX". The password is not checked again here.
    if (name.domain.empty() && key_session_->SystemMode() == 1) name.domain = "ORVEX";
    result = CheckUsuario(name.domain, name.user, err, false, request.user_type == 1, request.mode, request.password);
    // Administrators log on to no company: their session is the
    // administrator session, which must be checked like a company.
    if (result) result = request.mode == kModeUser ? CheckEmpresa(request.company_id, err) : CheckAdministrator(err);
  }
  LogFile().WriteResult(ltDown, "TLogOn.LogSecuence: ", result);
  return result;
}

bool TLogOn::LogSecuenceWithSplash(const LogonRequest& request) {
  TLogScope scope("TLogOn.LogSecuenceWithSplash");
  bool result = false;
  try {
    std::unique_ptr<TLogonDialog> dialog = DialogFactory()();
    bool cancelled = false;
    result = dialog->Run(*this, request, cancelled);
    LogFile().WriteResult(ltAudit, "TLogOn.LogSecuenceWithSplash: Splash.LogUser = ", result);
    // A cancelled dialog leaves lsCanceledByUser for LogServer to keep.
    if (cancelled) log_state_ = lsCanceledByUser;
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TLogOn.LogSecuenceWithSplash", e);
    result = false;
  }
  return result;
}

// ---------------------------------------------------------------- key validation

bool TLogOn::ValidateHLKeyEx(std::string& machine, std::string& err) {
  err.clear();
  // The first try opens nothing and only accepts a session that already exists; it sets no error
  // text.
  bool result = ValidateHLKey("", hl_number_, false, err);
  // Only then is the machine given used to open a session.
  if (!result && !machine.empty()) {
    try {
      result = ValidateHLKey(machine, hl_number_, true, err);
    } catch (const std::exception& e) {
      err = "No fue posible validar el servidor: " + machine;
      LogFile().WriteException(ltError, err + " - " + machine + " (SPL010)", e);
    }
  }
  // On success the machine becomes the key's recorded one.
  if (result) machine = HLMachine();
  LogFile().WriteResult(ltAudit, "TLogOn.ValidateHLKeyEx: ", result);
  return result;
}

// log_state_ is reset to unavailable before each check. Without a session and with connect false,
// the result is false. With a live session, the state is lsOk when a user and an active session
// exist, otherwise lsConnected. When connect is set and the state has a text, err is filled,
// whatever the result.
bool TLogOn::ValidateHLKey(const std::string& given_machine, const std::string& hl_number, bool connect,
                           std::string& err) {
  LogFile().Write(ltStart, "TLogOn.ValidateHLKey");
  err.clear();
  bool result = false;
  // Looks up the key session only if none is held yet.
  if (!key_session_) FindKeySession(hl_number);
  if (key_session_) {
    const std::string machine = given_machine.empty() ? HLMachine() : given_machine;
    try {
      log_state_ = lsHLSUnavailable;
      if (!key_session_->HasServerSession()) {
        // OpenSvrSession writes its state straight into log_state_.
        if (connect) result = key_session_->OpenSvrSession(machine, log_state_);
      } else {
        result = CheckState();
        if (result) log_state_ = user_ && ActiveSession() ? lsOk : lsConnected;
      }
    } catch (const std::exception& e) {
      log_state_ = lsHLSUnavailable;
      LogFile().WriteException(ltError, "Interface de información de la llave no válida (LgO002)", e);
    }
    if (connect) {
      if (const char* text = StateText(log_state_)) {
        err = "No fue posible establecer la conexión con el Servidor de la llave " + hl_number +
              " en la computadora: " + machine + "\r\n" + text;
        LogFile().Write(ltAudit, err + " (LgO003)");
      }
    }
  } else {
    err = "No fue posible encontrar información de la Llave";
    LogFile().Write(ltAudit, err + " (LgO004)");
  }
  LogFile().WriteResult(ltDown, "TLogOn.ValidateHLKey: ", result);
  return result;
}

// ---------------------------------------------------------------- user, company, administrator

bool TLogOn::CheckUsuario(const std::string& domain_in, const std::string& user_in, std::string& err,
                          bool check_password, bool net_user, int mode, const std::optional<std::string>& password) {
  // Any user this logon holds is logged off first, together with its company. Success means a user
  // object came back and, if asked, its password validated.
  TLogScope scope("TLogOn.CheckUsuario");
  err.clear();
  try {
    if (user_) LogOffUser(company_);
    const std::string domain = Trim(domain_in);
    const std::string user = Trim(user_in);
    // The domain may be left out only in kModeVelmoAdmin mode.
    if (domain.empty() && mode != kModeVelmoAdmin) {
      err = "Falta ingresar dominio.";
      LogFile().Write(ltAudit, err + " (CLO008)");
    } else if (user.empty()) {
      err = "Falta ingresar nombre de usuario.";
      LogFile().Write(ltAudit, err + " (CLO008)");
    } else {
      const std::string name = JoinUserName(domain, user);
      try {
        Variant message{std::string()};
        // Logs on with an empty session id; an absent password goes as an empty Variant.
        Variant given = CallByName(*key_admin_, "LogUser", DISPATCH_METHOD,
                                   {Variant(name), Variant(std::string()),
                                    password ? Variant(*password) : Variant(), Variant::Bool(net_user),
                                    Variant::ByRef(&message)});
        // The server's message becomes err even when a user came back.
        err = TextOf(message);
        user_ = DispatchOf(given);
      } catch (const std::exception& e) {
        err = "Tratando de loguear al usuario " + name + " (" + e.what() + ")";
        LogFile().Write(ltError, err + " (LgO005)");
        user_.reset();
      }
      if (user_ && check_password) {
        const bool valid = CallByName(*user_, "ValidatePassword", DISPATCH_METHOD,
                                      {password ? Variant(*password) : Variant()})
                               .ToBool();
        if (!valid) user_.reset();
      }
      if (!user_) {
        // A generic text is used only when the server gave none.
        if (err.empty()) err = "Usuario " + user + " o contraseña inválidos.";
        LogFile().Write(ltAudit, err + " (CLO008)");
      }
    }
  } catch (const std::exception& e) {
    err = "No fue posible realizar la verificación del Usuario.";
    LogFile().WriteException(ltError, err + " (CLO009)", e);
  }
  return user_ != nullptr;
}

bool TLogOn::CheckEmpresa(const std::string& company_id, std::string& err) {
  TLogScope scope("TLogOn.CheckEmpresa");
  err.clear();
  try {
    // An empty company id changes nothing, and the result is whether a company is already held.
    if (user_ && !company_id.empty()) {
      if (company_) {
        // The old company is handed over, not copied, and left before the new one is asked for,
        // unlike ChangeCompany.
        Variant held = Variant::Dispatch(std::move(company_));
        CallByName(*user_, "LogOffCompany", DISPATCH_METHOD, {Variant::ByRef(&held)});
      }
      Variant message{std::string()};
      company_ = DispatchOf(CallByName(*user_, "LogCompany", DISPATCH_METHOD,
                                       {Variant(company_id), Variant::ByRef(&message)}));
      if (!company_) {
        err = Trim(TextOf(message)).empty() ? "No tiene permiso de acceso a la empresa o empresa inexistente"
                                            : TextOf(message);
        LogFile().Write(ltAudit, err + " (CLO006)");
      }
    }
  } catch (const std::exception& e) {
    err = "No fue posible realizar la verificación de la Empresa.";
    LogFile().WriteException(ltError, err + " (CLO007)", e);
  }
  return company_ != nullptr;
}

bool TLogOn::CheckAdministrator(std::string& err) {
  TLogScope scope("TLogOn.CheckAdministrator");
  try {
    if (user_) {
      // The message starts from the caller's err text.
      Variant message{err};
      admin_session_ = DispatchOf(CallByName(*user_, "LogAdministrator", DISPATCH_METHOD, {Variant::ByRef(&message)}));
      err = TextOf(message);
      if (!admin_session_) {
        if (err.empty()) err = "No tiene permiso de acceso como administrador";
        LogFile().Write(ltAudit, err + " (CLO011)");
      }
    }
  } catch (const std::exception& e) {
    err = "No fue posible realizar la verificación del administrador.";
    LogFile().WriteException(ltError, err + " (CLO012)", e);
  }
  return admin_session_ != nullptr;
}

// Returns 2 when the name has no user, has no domain outside kModeVelmoAdmin mode (given as `a`),
// or is already logged on. Returns 0 when it is not logged on. `b` == 1 looks the name up as a net
// user.
int TLogOn::LogonKind(const std::string& name, int a, int b) {
  try {
    const SplitName split = SplitUserName(name);
    if (!split.user.empty() && (!split.domain.empty() || a == kModeVelmoAdmin)) {
      return FindUser(hl_number_, JoinUserName(split.domain, split.user), b == 1) ? 2 : 0;
    }
    return 2;
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Determinando las características de logueo del usuario (CLO001)", e);
    return 2;
  }
}

Variant TLogOn::CompaniesList() {
  // Empty Variant without a user.
  return user_ ? CallByName(*user_, "CompaniesList", DISPATCH_PROPERTYGET) : Variant();
}

// ---------------------------------------------------------------- processes

bool TLogOn::ValidateProcess(int module, int menu_id, std::string& err) {
  TLogScope scope("TLogOn.ValidateApp");
  // A longer line is cut to fit the 96 characters.
  char line[96];
  std::snprintf(line, sizeof line, "TLogOn.ValidateApp, Module: %d IDMenu: %d", module, menu_id);
  LogFile().Write(ltAudit, line);
  bool result = false;
  try {
    DispatchPtr session = ActiveSession();
    // Without a live state and an active session it returns false and leaves log_state_ unchanged.
    if (CheckState() && session) {
      Variant m = Variant::I4(module), id = Variant::I4(menu_id), title(app_title_), options(opciones_),
              help_file(help_file_), help_id = Variant::I4(help_id_);
      // All arguments go by reference; on success the server's title, options and help are kept.
      const bool allowed = CallByName(*session, "ValidateApp", DISPATCH_METHOD,
                                      {Variant::ByRef(&m), Variant::ByRef(&id), Variant::ByRef(&title),
                                       Variant::ByRef(&options), Variant::ByRef(&help_file), Variant::ByRef(&help_id)})
                               .ToBool();
      if (!allowed) {
        log_state_ = lsAppAccessDenied;
      } else {
        app_title_ = TextOf(title);
        opciones_ = TextOf(options);
        help_file_ = TextOf(help_file);
        // An empty help id becomes 0.
        help_id_ = help_id.Deref().IsEmptyOrNull() ? 0 : help_id.Deref().ToInt32();
        log_state_ = lsOk;
        result = true;
      }
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "No fue posible validar la aplicación " + std::to_string(menu_id) + " (LgO013)",
                             e);
  }
  (void)err;
  return result;
}

bool TLogOn::ValidateApp(int module, int menu_id, int32_t& log_state, std::string& err) {
  // Hands back log_state_ after validation: lsOk, lsAppAccessDenied or, on failure before the
  // call, the earlier state.
  const bool result = ValidateProcess(module, menu_id, err);
  log_state = log_state_;
  return result;
}

bool TLogOn::ValidateAppEx(int64_t app_handle, const std::string& app_title, int module, int process) {
  LogFile().Write(ltStart, "TLogOn.ValidateAppEx");
  bool result = false;
  std::string message;
  // Nothing is recorded for a handle the caller does not own.
  if (!CallerOwnsHandle(app_handle, message)) {
    LogFile().WriteResult(ltDown, "TLogOn.ValidateAppEx: ", result);
    return result;
  }
  bool current = true;
  // The module's version is checked only with a key session and no express update; otherwise it
  // counts as current.
  if (key_session_ && TOvSysInfoGateWay::SysClientNewInstance(hl_number_)->UpdateExpress() != 1) {
    std::shared_ptr<Recordset> files = key_session_->FileList();
    current = CheckModulePlatformVersion(module, *files, message, hl_number_);
  }
  if (!current) {
    log_state_ = lsHLSVersionMisMatch;
    // The handle is stored first, so the quit is posted to this program.
    app_handle_ = app_handle;
    StartModuleUpdate(kGrupoPlataformaModulo, std::to_string(module));
  } else if (ValidateProcess(module, process, message)) {
    app_handle_ = app_handle;
    app_title_ = app_title;
    RegisterApplication(module, process);
    result = true;
  }
  LogFile().WriteResult(ltDown, "TLogOn.ValidateAppEx: ", result);
  return result;
}

bool TLogOn::ChangeCompany(const std::string& company_id, std::string& err) {
  bool result = false;
  try {
    if (CheckState() && user_) {
      // The new company is opened before the old one is left, so that a
      // refused change leaves the program where it was.
      Variant message{err};
      // The same company coming back is kept and not logged off.
      DispatchPtr next = DispatchOf(
          CallByName(*user_, "LogCompany", DISPATCH_METHOD, {Variant(company_id), Variant::ByRef(&message)}));
      err = TextOf(message);
      if (next) {
        if (company_ && company_ != next) {
          CallByName(*company_, "RemoveAppInfo", DISPATCH_METHOD, {Variant::I4(static_cast<int32_t>(app_handle_))});
          Variant held = Variant::Dispatch(std::move(company_));
          CallByName(*user_, "LogOffCompany", DISPATCH_METHOD, {Variant::ByRef(&held)});
        }
        company_ = next;
        // The program is registered on the new company only when its title is known.
        if (!app_title_.empty()) {
          CallByName(*company_, "AddAppInfo", DISPATCH_METHOD,
                     {Variant::I4(static_cast<int32_t>(app_handle_)), Variant(app_title_), Variant::I4(module_),
                      Variant::I4(process_)});
        }
        result = true;
      }
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Cambiando de Empresa " + Trim(company_id) + " (LgO011)", e);
  }
  return result;
}

// ---------------------------------------------------------------- web

bool TLogOn::LogWebUser(const std::string& hl_number, const std::string& user, const std::string& session_id,
                        const std::string& password, std::string& err) {
  bool result = false;
  try {
    // Without a key session, the key is validated and a session opened with the key's recorded
    // machine.
    if (!key_session_) ValidateHLKey("", hl_number, true, err);
    if (key_session_) {
      Variant message{err};
      // Unlike CheckUsuario, this passes the session id, and the user is never a net user.
      user_ = DispatchOf(CallByName(*key_admin_, "LogUser", DISPATCH_METHOD,
                                    {Variant(user), Variant(session_id), Variant(password), Variant::Bool(false),
                                     Variant::ByRef(&message)}));
      err = TextOf(message);
      result = user_ != nullptr;
      if (result) {
        key_session_->AddClient(shared_from_this());
        registered_ = true;
      }
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Tratando de loguear al usuario " + user + " (LgO007)", e);
  }
  return result;
}

bool TLogOn::LogWebCompany(const std::string& company_id, std::string& err) {
  if (!user_) {
    err = "No hay usuario logueado";
    return false;
  }
  try {
    std::string message;
    if (!ChangeCompany(company_id, message)) {
      // A refusal with no message gets a generic text.
      err = message.empty() ? "No tiene permiso de acceso a la empresa o empresa inexistente" : message;
      return false;
    }
    err.clear();
    return true;
  } catch (const std::exception& e) {
    err = "No fue posible realizar el chequeo de Empresa.";
    LogFile().WriteException(ltError, "Tratando de loguear a la empresa " + company_id + " (LgO008)", e);
    return false;
  }
}

bool TLogOn::LogWebApp(int module, int menu_id, std::string& err) {
  err.clear();
  try {
    // Web programs are registered with handle -1.
    if (ActiveSession() && ValidateProcess(module, menu_id, err)) {
      if (!app_title_.empty()) {
        CallByName(*ActiveSession(), "AddAppInfo", DISPATCH_METHOD,
                   {Variant::I4(-1), Variant(app_title_), Variant::I4(module), Variant::I4(menu_id)});
      }
      return true;
    }
    // A refusal without an error text gets one only when access was denied.
    if (err.empty() && log_state_ == lsAppAccessDenied) err = "No tiene permiso de acceso al proceso";
  } catch (const std::exception& e) {
    err = "No fue posible realizar la validación de acceso al proceso.";
    LogFile().WriteException(ltError,
                             "Tratando de loguear a la aplicación (" + std::to_string(module) + " - " +
                                 std::to_string(menu_id) + ") (LgO009)",
                             e);
  }
  return false;
}

bool TLogOn::FindUser(const std::string& hl_number, const std::string& user_name, bool net_user) {
  try {
    // The id carries no session id, so it matches only users logged on without one, as
    // CheckUsuario does.
    const std::string id = user_name + (net_user ? "N" : "A");
    std::shared_ptr<TKeyInfoLogOn> session = key_session_;
    // Another key is looked up through the controller.
    if (!session || !EqualsNoCase(hl_number, hl_number_)) {
      TfrmLogOn* controller = TfrmLogOn::Current();
      session = controller && controller->ExistsKey(hl_number) ? controller->KeySession(hl_number) : nullptr;
    }
    if (!session) return false;
    const Variant users = CallByName(*session->LogonAdmin(), "LoggedUsers", DISPATCH_METHOD);
    for (const std::string& logged : TextsOf(users)) {
      if (EqualsNoCase(logged, id)) return true;
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Buscando al usuario " + user_name + " (LgO010)", e);
  }
  return false;
}

// ---------------------------------------------------------------- release

// The key session's LogOffUser of this logon's user with `session`; both
// references are cleared, as the key session clears its caller's.
void TLogOn::LogOffUser(DispatchPtr& session) {
  // With nothing to log off, only the reference passed in is cleared.
  if (!user_ || !key_admin_) {
    session.reset();
    return;
  }
  std::string name;
  try {
    name = TextOf(CallByName(*user_, "Name", DISPATCH_PROPERTYGET));
    // The references are handed over, not copied: the key session lets a
    // user and a company session go only when no one else holds them.
    Variant user = Variant::Dispatch(std::move(user_));
    // A null session is sent as an empty Variant.
    Variant company = session ? Variant::Dispatch(std::move(session)) : Variant();
    CallByName(*key_admin_, "LogOffUser", DISPATCH_METHOD, {Variant::ByRef(&user), Variant::ByRef(&company)});
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Tratando de desloguear al usuario " + name + " (LgO006)", e);
  }
  // Both references end cleared even when the call failed.
  session.reset();
  user_.reset();
}

void TLogOn::DropInterface() {
  // Set first; LogServer puts back the state it needs afterwards.
  log_state_ = lsHLSUnavailable;
  try {
    if (key_session_) {
      key_session_->DeleteClient(shared_from_this());
      registered_ = false;
    }
    // Each object is moved out before its DropInterface, so it is released even when that call
    // fails.
    for (DispatchPtr* part : {&assistant_, &report_, &active_process_}) {
      if (DispatchPtr held = std::move(*part)) {
        try {
          CallByName(*held, "DropInterface", DISPATCH_METHOD);
        } catch (const std::exception& e) {
          LogFile().WriteException(ltError, "Durante la destrucción (LgO001)", e);
        }
      }
    }
    if (key_session_) {
      const Variant handle = Variant::I4(static_cast<int32_t>(app_handle_));
      if (admin_session_) {
        CallByName(*admin_session_, "RemoveAppInfo", DISPATCH_METHOD, {handle});
        // This logs the user off too, so the company's LogOffUser below only clears company_.
        LogOffUser(admin_session_);
      }
      if (company_) CallByName(*company_, "RemoveAppInfo", DISPATCH_METHOD, {handle});
      // Runs even with no company, logging the user off alone.
      LogOffUser(company_);
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Durante la destrucción (LgO001)", e);
  }
  user_.reset();
  company_.reset();
  admin_session_.reset();
  key_.reset();
  key_admin_.reset();
  key_session_.reset();
}

void TLogOn::WriteToLog(const std::string& text) {
  // Blank text is not written.
  if (Trim(text).empty()) return;
  std::string context;
  try {
    if (user_) context += "Usuario: " + TextOf(CallByName(*user_, "ServerUserName", DISPATCH_PROPERTYGET)) + " ";
    if (DispatchPtr session = ActiveSession()) {
      context += "Empresa: " + TextOf(CallByName(*session, "Name", DISPATCH_PROPERTYGET)) + " ";
    }
  } catch (const std::exception&) {
    // The entry is written with what could be read.
  }
  // The process title is always added, even when nothing could be read from the server.
  context += " Proceso: " + app_title_;
  LogFile().Write(ltAudit, Trim(text) + " - (" + context + ")");
}

}  // namespace orvex
