// TLogOn ("VelmoCli.LogOn"): a module program's handle on the system. A
// logon operation finds the key session of the installation, makes sure its
// server session is open and its files current, logs the user on (silently,
// or through the logon dialog when a user sits at the desk and gave no
// password), opens the company session, checks that the user may run the
// program's process and registers the program with the key session. Then
// the program reads the key's configuration and data through this object,
// and DropInterface undoes everything.
//
// Users and company sessions are reached through their automation members
// (IUser, IClientSession), the key session through its two faces, as the
// module programs themselves would.
//
// Thread rule: the program's main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

class TActiveProcess;
class TKeyInfoLogOn;

// LogStateEnum.
enum LogState : int32_t {
  lsOk = 0,
  lsHLSUnavailable = 1,
  lsBusy = 2,
  lsHLSBroken = 8,
  lsHLSVersionMisMatch = 10,
  lsCanceledByUser = 12,
  lsConnected = 13,
  lsAppAccessDenied = 14,
};

// LogUserMode: who logs on.
enum LogonMode : int { kModeUser = 0, kModeDomainAdmin = 1, kModeVelmoAdmin = 2 };

// One logon operation's arguments. No password is a state of its own
// (nullopt), never a text sent anywhere.
struct LogonRequest {
  int mode = kModeUser;
  std::string hl_number;
  int user_type = 0;  // LogTypeEnum; 1 marks a network user
  std::string user_name;
  std::optional<std::string> password;
  std::string company_id;
  std::string app_title;
  int64_t app_handle = 0;
  int module_number = 0;
  int process_number = 0;
};

// The logon dialog the dialog sequence runs (its view comes with the
// windowed program). It orders the steps and calls back into the logon for
// every check; true when the user completed it.
class TLogOn;
class TLogonDialog {
 public:
  virtual ~TLogonDialog() = default;
  virtual bool Run(TLogOn& logon, const LogonRequest& request, bool& cancelled) = 0;
};
using LogonDialogFactory = std::function<std::unique_ptr<TLogonDialog>()>;

class TLogOn : public AutomationObject, public std::enable_shared_from_this<TLogOn> {
 public:
  TLogOn();
  ~TLogOn() override;
  std::string ClassName() const override { return "TLogOn"; }

  // How the windowed program makes the logon dialog; without one the
  // dialog sequence cannot run and the silent one runs instead.
  static void SetDialogFactory(LogonDialogFactory factory);

  // The logon sequence; `err` gets the error text.
  bool LogServer(const LogonRequest& request, std::string& err);
  bool LogWebUser(const std::string& hl_number, const std::string& user, const std::string& session_id,
                  const std::string& password, std::string& err);
  bool LogWebCompany(const std::string& company_id, std::string& err);
  bool LogWebApp(int module, int menu_id, std::string& err);
  bool ValidateApp(int module, int menu_id, int32_t& log_state, std::string& err);
  bool ValidateAppEx(int64_t app_handle, const std::string& app_title, int module, int process);
  bool ChangeCompany(const std::string& company_id, std::string& err);
  bool FindUser(const std::string& hl_number, const std::string& user_name, bool net_user);
  bool CheckState();
  void DropInterface();
  void WriteToLog(const std::string& text);

  // The checks the logon dialog calls back.
  bool ValidateHLKeyEx(std::string& machine, std::string& err);
  bool CheckUsuario(const std::string& domain, const std::string& user, std::string& err, bool check_password,
                    bool net_user, int mode, const std::optional<std::string>& password);
  bool CheckEmpresa(const std::string& company_id, std::string& err);
  bool CheckAdministrator(std::string& err);
  int LogonKind(const std::string& name, int mode, int previous);
  Variant CompaniesList();

  // Data shortcuts (the active process's servers).
  Variant GetData(const std::string& xml_params, Variant& data);
  Variant GetDataPageEx(const std::string& lcn, Variant& data, Variant& page_size, const Variant& move_to,
                        Variant& page_info, const Variant& filter_info);
  Variant GetDataPageXML(Variant& xml_params, Variant& data);
  Variant Apply(const std::string& lcn, Variant& data, Variant& type_apply, Variant& last_record_id);
  Variant Execute(const std::string& lcn, const Variant& input, Variant& output);

  int32_t LogStateValue() const { return log_state_; }
  // The key's data server ("HLMachine"), connection type and system mode;
  // empty or 0 without a key session.
  std::string HLMachine() const;
  int32_t ServerConnectionType() const;
  int32_t SystemMode() const;
  DispatchPtr ActiveUser() const { return user_; }
  // The company session, else the administrator session.
  DispatchPtr ActiveSession() const { return company_ ? company_ : admin_session_; }
  std::shared_ptr<TKeyInfoLogOn> KeySession() const { return key_session_; }
  DispatchPtr ActiveProcess();
  DispatchPtr ProcessMetaInfo();
  DispatchPtr Assistant();
  DispatchPtr Report();
  std::string GetMinSupportedVersion(const std::string& file_name);

  int64_t AppHandle() const { return app_handle_; }
  const std::string& AppTitle() const { return app_title_; }
  int ModuleNumber() const { return module_; }
  int ProcessNumber() const { return process_; }
  const std::string& Opciones() const { return opciones_; }
  const std::string& HelpFile() const { return help_file_; }
  int32_t HelpID() const { return help_id_; }

 protected:
  const MemberTable& Members() const override;
  // IApplicationNotifier: notifications to the key's other workstations.
  const MemberTable* SecondMembers() const override;

 private:

  bool FindKeySession(const std::string& hl_number);
  bool CallerOwnsHandle(int64_t app_handle, std::string& err);
  bool ValidateHLKey(const std::string& machine, const std::string& hl_number, bool connect, std::string& err);
  bool EvaluoActualizaciones(int module);
  bool LogSecuence(const LogonRequest& request, std::string& err);
  bool LogSecuenceWithSplash(const LogonRequest& request);
  bool ValidateProcess(int module, int menu_id, std::string& err);
  void RegisterApplication(int module, int process);
  void StartModuleUpdate(const std::string& group, const std::string& caller);
  void LogOffUser(DispatchPtr& session);
  void RefreshLookup(const std::string& component);
  bool Interactive() const;
  // The active process of the data shortcuts and the session's client
  // descriptor; throws without an active session.
  std::shared_ptr<TActiveProcess> ShortcutProcess(std::string& descriptor);

  int32_t log_state_ = lsHLSUnavailable;
  int64_t app_handle_ = 0;
  std::string app_title_;
  std::string opciones_;
  std::string help_file_;
  int32_t help_id_ = 0;
  int module_ = 0;
  int process_ = 0;
  std::string user_name_;
  std::string hl_number_;
  bool registered_ = false;
  std::shared_ptr<TKeyInfoLogOn> key_session_;
  DispatchPtr key_;        // IAdmin
  DispatchPtr key_admin_;  // ILogonAdmin
  DispatchPtr user_;
  DispatchPtr company_;
  DispatchPtr admin_session_;
  DispatchPtr assistant_;
  DispatchPtr report_;
  DispatchPtr active_process_;
};

// The class as VelmoCli serves it.
DispatchPtr MakeLogOn();

}  // namespace orvex
