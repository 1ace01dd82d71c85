// The information service "Svr_SysInfo": each remote operation writes its
// start entry, checks who may make the call, runs the store function of the
// same name under lock A (one operation at a time in the whole process) and
// writes its end entry.
//
// Who may call. The server learns each caller's uid from the kernel and
// refuses calls whose caller it cannot learn, so every operation here has a
// uid. Every local user may read (the dictionary connection string goes to
// non-administrators without its password), write the client values that the
// client programs themselves keep ("DataConnType", "SystemVersion",
// "UpdateExpress" and the export options) and read and write their own user
// settings. "DataCompName", which points every user's client at an
// application server, and every other change are for administrators: root,
// the service's own account and the members of the "AdminGroup" setting. A
// user's "DataCompName" line is refused alone, the other lines of the same
// SetClient still apply. A refused Set answers false; a refused GetClient of
// another user's settings or file process of Execute answers
// "SysInfoException=Acceso denegado (TSvr_SysInfo.<op>)". Administrative
// calls and refusals go to the audit trail ("sysinfo/service/security_audit.h")
// with the caller's uid and login.
//
// The store's file work for a user's settings runs under the identity of the
// user named (see "sysinfo/service/user_folders.h"); the call's uid is set as
// the thread's acting uid for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sysinfo/protocol/sysinfo_server.h"

namespace orvex {

// Who administers the service.
struct SysInfoAccess {
  std::string admin_group{kDefaultAdminGroup};
  uid_t service_uid = 0;  // the service's own account

  // The access of this process: the group given and the effective uid.
  static SysInfoAccess ForThisProcess(std::string admin_group);

  // root, the service's account, or a member of `admin_group`.
  bool IsAdministrator(uid_t uid) const;
};

// Whether a typed SetClient input names only values a user may send:
// "DataCompName" (written only for administrators), "DataConnType",
// "SystemVersion", "UpdateExpress" (without regard to case) and names
// containing "ExpOption". Names are read exactly as the store reads them.
bool IsClientOwnInput(std::string_view sys_info);

// Whether the "UserName" argument names the caller `uid`: the login, without
// regard to case, bare or after the machine's domain (MachineDomain(), without
// regard to case) and "\".
bool IsCallersUserName(std::string_view user_name, uid_t uid);

// `sys_info` without its "DataCompName" lines (name without regard to case,
// read as the store reads it); `removed` says whether there was one. The
// other lines are kept, each ended by CRLF.
std::string WithoutDataCompName(std::string_view sys_info, bool& removed);

// `data_text` with the "Password" (or "Pwd") item removed from the value of
// every "DictionaryCnxnStr" line; values in double quotes are kept whole.
// Other lines, and error texts, are returned unchanged.
std::string WithoutDictionaryPassword(std::string_view data_text);

// "SysInfoException=Acceso denegado (TSvr_SysInfo.<operation>)" + CRLF.
std::string AccessDeniedText(std::string_view operation);

// One call of the information service, made by `caller_uid`. The argument
// names are the protocol's.
class TSvr_SysInfo {
 public:
  TSvr_SysInfo(const SysInfoAccess& access, uid_t caller_uid);

  std::string GetServers(int32_t TypeSystem);
  // Writes also the audit entry "TSvr_SysInfo.GetClients Result : " + list.
  std::string GetClients(int32_t TypeSystem);
  // DataOption 1 and 2 go to the store as they are, any other value as 0.
  std::string GetServer(const std::string& HLNumber, int32_t DataOption);
  // DataOption goes to the store unchanged; 3 (the user's settings) is
  // refused to a non-administrator for another user.
  std::string GetClient(const std::string& HLNumber, const std::string& UserName,
                        int32_t DataOption);
  // The store's SetServer / SetClient; an EOvSysInfo (key not installed)
  // escapes to the caller, after the end entry.
  bool SetClient(const std::string& HLNumber, const std::string& UserName,
                 const std::string& SysInfo);
  bool SetServer(const std::string& HLNumber, const std::string& UserName,
                 const std::string& SysInfo);
  bool SetClientCurrentUser(const std::string& HLNumber, const std::string& UserName,
                            const std::string& SysInfo);
  // The store's Execute; the file processes ("COPYFILE", "AUTOCOPYFILE",
  // "RegisterApp") are for administrators and answer the refusal text to
  // anyone else.
  std::u16string Execute(const std::u16string& ProcessLogicalName,
                         const std::u16string& InputParams, std::u16string& OutPutParams);
  std::string GetPlatformServer();
  bool SetPlatformServer(const std::string& SysInfo);
  std::string GetPlatformClient();
  bool SetPlatformClient(const std::string& SysInfo);

  // Lock A, held by every operation while it runs the store function. Tests
  // hold it to watch calls wait.
  static std::mutex& LockA();

 private:
  bool IsAdministrator() const;
  // Logs the grant of an administrative call, or the refusal; returns
  // whether the caller is an administrator.
  bool AdminCall(std::string_view operation) const;
  void LogRefusal(std::string_view operation) const;

  const SysInfoAccess& access_;
  uid_t caller_uid_;
};

// Registers the twelve operations of "Svr_SysInfo" with `server`; each call
// gets a TSvr_SysInfo of its own. `access` must outlive the server.
void RegisterSvrSysInfo(SysInfoServer& server, const SysInfoAccess& access);

}  // namespace orvex
