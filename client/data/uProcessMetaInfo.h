// TProcessMetaInfo ("VelmoCli.ProcessMetaInfo", IProcessMetaInfo): what the
// dictionary says of one process (menu option) of a module program: its
// title, executable, help file and topic, flags and master logical
// component, plus a lookup collection owned by the company session.
//
// StartUp loads the process's row of the dictionary's process
// meta-information (through the session's user's key information,
// ILogonAdmin); a process without a row is logged and keeps the defaults.
// For modules other than 50 and 51 it also hands the company's "DVANUM"
// lookup to the key's mask manager (InitiateForCompany).
//
// The company session (IClientSession), its user and key information are
// reached late-bound, by member name.
//
// Errors: a failure while loading is StartUp's COM error; the toolbar-menu
// and associated-processes reads end in the dictionary client's
// "Deprecated method" errors; FieldsInfo_rs raises "Init_FieldsInfo no
// implementado aún".
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class Recordset;
class TLogicalComponent;
class TLookupServers;

// The lookup the mask manager receives for a company.
inline constexpr const char* kCompanyNumberingLookup = "DVANUM";

class TProcessMetaInfo : public AutomationObject,
                         public std::enable_shared_from_this<TProcessMetaInfo> {
 public:
  TProcessMetaInfo();
  ~TProcessMetaInfo() override;
  std::string ClassName() const override { return "TProcessMetaInfo"; }

  // Stores the session and the numbers and loads the meta-information
  // (nothing when both numbers are 0). Throws what the loading raised.
  bool StartUp(DispatchPtr company, int32_t module_number, int32_t process_number);
  // Releases the session, drops the master logical component and the lookup
  // collection and forgets the cached recordsets.
  void DropInterface();

  const std::string& Title() const { return title_; }
  bool IsHTML() const { return is_html_; }
  const std::string& ExeName() const { return exe_name_; }
  const std::string& HelpFileName() const { return help_file_name_; }
  int32_t ModuleNumber() const { return module_number_; }
  int32_t ProcessNumber() const { return process_number_; }
  bool BriefcaseModelSupported() const { return briefcase_; }
  int32_t HelpContextID() const { return help_context_; }
  DispatchPtr CompanyConnector() const { return company_; }
  // The master logical component, or null.
  DispatchPtr MasterLogicalComponent() const;
  // The lookup collection, made on first request and started with the
  // company session as owner.
  DispatchPtr LookupServers();
  // The dictionary client's toolbar menu / associated processes of this
  // process, copied and cached on first request.
  Variant ToolbarMenu();
  Variant AsociatedProcesses();

  // Lookup refresh after a change of `component`'s data: when `key_info`
  // (the key session, ILogonAdmin) knows a lookup class for it, adds it to
  // the collection, refreshes it and deletes it again; otherwise refreshes
  // the whole collection.
  void RefreshLookup(const std::string& component, IDispatchObject& key_info);

 protected:
  const MemberTable& Members() const override;

 private:
  void Load();
  void ReadRow(const DispatchPtr& key_info, Recordset& row);
  void InitiateCompanyMasks(IDispatchObject& key_info);
  Variant CachedCopy(Variant& cache, const char* member);

  DispatchPtr company_;
  int32_t module_number_ = 0;
  int32_t process_number_ = 0;
  std::string title_;
  bool is_html_ = false;
  std::string exe_name_;
  std::string help_file_name_;
  int32_t help_context_ = -1;
  bool briefcase_ = false;
  std::shared_ptr<TLogicalComponent> master_;
  std::shared_ptr<TLookupServers> lookups_;
  Variant toolbar_menu_;
  Variant associated_processes_;
};

}  // namespace orvex
