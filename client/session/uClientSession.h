// The company session ("VelmoCli.ClientSession", IClientSession): one user's
// session in one company, or the user's administrator session (company
// "-1", "Diccionario Orvex"). The user object creates it after the server
// accepted the user's "Login" and hands it the client descriptor and the
// permissions. It answers what the user may do (actions, menu entries, the
// help of a process), the installed modules and the menus (kept in one
// cache per session), the masks (through the key session's mask manager,
// cached only when found), the company's folders, and it keeps the module
// programs' windows and their processes' meta-information. DropInterface
// logs the session out of the server.
//
// Folders: a company identifier and a user name become folder levels only
// through the application environment's per-level rule, so neither ever
// leaves the key's working folder.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class Recordset;
class TKeyInfoLogOn;
class TUser;
class TEquivalentProcesses;

// The options value of a special menu entry (entries valid without being in
// a module's menu); nullopt for any other number.
std::optional<int> SpecialMenuOptions(int32_t menu_id);

class TClientSession : public AutomationObject, public std::enable_shared_from_this<TClientSession> {
 public:
  TClientSession();
  ~TClientSession() override;
  std::string ClassName() const override { return "TClientSession"; }

  // Binds to `user` and its company `company_id` (empty: the administrator
  // session). False when the user has no such company.
  bool StartUp(const std::string& user_id, const std::string& company_id, const DispatchPtr& user,
               const std::string& descriptor, bool total_access, const Variant& access, const Variant& custom);
  Variant GetModules(const std::string& descriptor, Variant& modules);
  Variant GetMenuItems(const std::string& descriptor, int32_t module, Variant& menu_items);
  Variant SearchMenuItems(const std::string& descriptor, int32_t module, const std::string& search,
                          Variant& menu_items);
  bool ValidateAction(int32_t action) const;
  int32_t AddAppInfo(int32_t app_id, const std::string& app_name, int32_t module, int32_t process);
  void RemoveAppInfo(int32_t app_id);
  bool ValidateApp(int32_t& module, int32_t& menu_id, std::string& desc_menu, std::string& options,
                   std::string& help_file, int32_t& help_id);
  bool RefreshAccessibility();
  std::string GetHelpFileName(const std::string& descriptor, int32_t module);
  DispatchPtr LogProcess(int32_t module, int32_t process);
  DispatchPtr ProcessInterfaceOf(int32_t module, int32_t process);
  void LogoffProcess(Variant& process);
  bool GetDelphiMask(const std::string& mask, std::string& display, std::string& edit, std::string& error);
  void DropInterface();

  const std::string& CompanyID() const { return company_id_; }
  const std::string& Name() const { return name_; }
  const std::string& ClientDescriptor() const { return descriptor_; }
  std::string CompanyDir();
  std::string SessionDir();
  Variant Modules();
  Variant AppList() const;
  DispatchPtr UserConnector() const;
  int32_t RefCount() const { return static_cast<int32_t>(weak_from_this().use_count()); }
  Variant LoggedProcesses() const;
  std::string OLAPServerName();
  std::string OLAPDatabaseName();
  int32_t SystemMode();

 protected:
  const MemberTable& Members() const override;

 private:
  struct AppRecord {
    int32_t id = 0;
    std::string name;
    int32_t module = 0;
    int32_t process = 0;
  };
  std::shared_ptr<TKeyInfoLogOn> Key() const;
  DispatchPtr ServerSession() const;
  std::string LogOnID() const;
  void WriteMenuEntry(std::string text, int log_type, int32_t module);
  bool ModuleCached(int32_t module) const { return cached_modules_.count(module) > 0; }
  void LoadMenu(int32_t module);
  bool FindMenuRow(int32_t module, int32_t& menu_id);
  std::string ModuleHelpFile(int32_t module);
  void AdjustHelp(int32_t module, int32_t menu_id, std::string& help_file, int32_t& help_id) const;
  TEquivalentProcesses& Equivalences();
  std::string Folder(bool with_user);
  void ReadOlap();

  std::shared_ptr<TUser> user_;
  DispatchPtr key_;
  std::string company_id_, name_, descriptor_;
  bool total_access_ = false;
  Variant access_, custom_;
  std::string company_dir_, session_dir_;
  std::shared_ptr<Recordset> modules_;
  std::shared_ptr<Recordset> menu_cache_;
  std::set<int32_t> cached_modules_;
  std::vector<AppRecord> apps_;
  std::vector<std::pair<std::string, DispatchPtr>> processes_;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> masks_;
  std::string olap_server_, olap_database_;
  bool olap_read_ = false;
  std::unique_ptr<TEquivalentProcesses> equivalences_;
};

}  // namespace orvex
