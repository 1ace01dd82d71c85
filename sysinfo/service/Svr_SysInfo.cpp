#include "sysinfo/service/Svr_SysInfo.h"

#include <unistd.h>

#include <utility>

#include "common/uOvWriteToLog.h"
#include "platform/registry.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/protocol/data_text.h"
#include "sysinfo/service/security_audit.h"
#include "sysinfo/service/uOvSysInfo.h"
#include "sysinfo/service/user_folders.h"

namespace orvex {

namespace {

constexpr std::string_view kClass = "TSvr_SysInfo.";

std::string OperationText(std::string_view operation) {
  return std::string(kClass) + std::string(operation);
}

// The value that points every user's client at an application server: a
// user may send it (the client programs do, with their other values), but
// only an administrator's is written.
constexpr std::string_view kDataCompName = "DataCompName";

// The values the client programs write into their own installation record.
bool IsClientOwnName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"DataCompName", "DataConnType", "SystemVersion",
                                                "UpdateExpress"};
  for (std::string_view own : kNames) {
    if (EqualsNoCase(name, own)) return true;
  }
  return FindNoCase(name, "ExpOption") != std::string::npos;
}

// The logical processes that copy, replace or register files with the
// service's rights: for administrators only. The names are compared exactly,
// as the store selects them, so another spelling reaches no file process.
bool IsFileProcess(std::string_view process) {
  return process == "COPYFILE" || process == "AUTOCOPYFILE" || process == "RegisterApp";
}

// The items of a connection string, split at ";" outside double quotes.
std::vector<std::string> ConnectionItems(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      items.push_back(std::move(item));
      item.clear();
      continue;
    }
    item += c;
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

bool IsPasswordItem(std::string_view item) {
  size_t eq = item.find('=');
  std::string name = Trim(item.substr(0, eq));
  return eq != std::string_view::npos && (EqualsNoCase(name, "Password") || EqualsNoCase(name, "Pwd"));
}

std::string ConnectionStringWithoutPassword(std::string_view value) {
  std::string out;
  for (const std::string& item : ConnectionItems(value)) {
    if (IsPasswordItem(item)) continue;
    out += item;
    out += ';';
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ rules

SysInfoAccess SysInfoAccess::ForThisProcess(std::string admin_group) {
  SysInfoAccess access;
  access.admin_group = std::move(admin_group);
  access.service_uid = geteuid();
  return access;
}

bool SysInfoAccess::IsAdministrator(uid_t uid) const {
  return uid == service_uid || IsRootOrInGroup(uid, admin_group);
}

bool IsClientOwnInput(std::string_view sys_info) {
  for (const TypedLine& line : ParseTypedInput(sys_info)) {
    if (!IsClientOwnName(line.name)) return false;
  }
  return true;
}

bool IsCallersUserName(std::string_view user_name, uid_t uid) {
  size_t slash = user_name.find('\\');
  std::string_view user = slash == std::string_view::npos ? user_name : user_name.substr(slash + 1);
  if (user.empty() || user.find('\\') != std::string_view::npos) return false;
  const bool other_domain = slash != std::string_view::npos &&
                            !EqualsNoCase(user_name.substr(0, slash), MachineDomain());
  if (other_domain) return false;
  return EqualsNoCase(user, LoginNameOfUid(uid));
}

std::string WithoutDataCompName(std::string_view sys_info, bool& removed) {
  removed = false;
  std::string kept;
  for (const auto& [name, value] : ParseDataText(sys_info)) {
    if (EqualsNoCase(name, kDataCompName)) {
      removed = true;
      continue;
    }
    kept += name + "=" + value + std::string(kCrLf);
  }
  return kept;
}

std::string WithoutDictionaryPassword(std::string_view data_text) {
  static constexpr std::string_view kName = "DictionaryCnxnStr=";
  std::string out;
  size_t start = 0;
  while (start < data_text.size()) {
    size_t end = data_text.find('\n', start);
    end = end == std::string_view::npos ? data_text.size() : end + 1;
    std::string_view line = data_text.substr(start, end - start);
    start = end;
    if (!StartsWithNoCase(line, kName)) {
      out += line;
      continue;
    }
    std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
    std::string_view value = line.substr(kName.size(), line.size() - kName.size() - ending.size());
    out += line.substr(0, kName.size());
    out += ConnectionStringWithoutPassword(value);
    out += ending;
  }
  return out;
}

std::string AccessDeniedText(std::string_view operation) {
  return SysInfoErrorText("Acceso denegado (" + OperationText(operation) + ")");
}

// --------------------------------------------------------------- the calls

TSvr_SysInfo::TSvr_SysInfo(const SysInfoAccess& access, uid_t caller_uid)
    : access_(access), caller_uid_(caller_uid) {}

std::mutex& TSvr_SysInfo::LockA() {
  static std::mutex lock_a;
  return lock_a;
}

bool TSvr_SysInfo::IsAdministrator() const { return access_.IsAdministrator(caller_uid_); }

bool TSvr_SysInfo::AdminCall(std::string_view operation) const {
  if (!IsAdministrator()) {
    LogRefusal(operation);
    return false;
  }
  AuditAdministrativeCall(OperationText(operation), caller_uid_);
  return true;
}

void TSvr_SysInfo::LogRefusal(std::string_view operation) const {
  AuditRefusal(OperationText(operation), caller_uid_);
}

std::string TSvr_SysInfo::GetServers(int32_t TypeSystem) {
  TLogScope entries(OperationText("GetServers"));
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::GetServers(TypeSystem);
}

std::string TSvr_SysInfo::GetClients(int32_t TypeSystem) {
  TLogScope entries(OperationText("GetClients"));
  std::string list;
  {
    std::lock_guard<std::mutex> lock(LockA());
    RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
    list = TOvSysInfo::GetClients(TypeSystem);
  }
  LogFile().WriteAudit("TSvr_SysInfo.GetClients Result : " + list);
  return list;
}

std::string TSvr_SysInfo::GetServer(const std::string& HLNumber, int32_t DataOption) {
  TLogScope entries(OperationText("GetServer"));
  const bool dictionary =
      DataOption == TOvSysInfo::kServiceList || DataOption == TOvSysInfo::kDictionaryConnection;
  const int option = dictionary ? DataOption : TOvSysInfo::kInstallationData;
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(LockA());
    RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
    answer = TOvSysInfo::GetServer(HLNumber, option);
  }
  if (option == TOvSysInfo::kDictionaryConnection && !IsAdministrator()) {
    return WithoutDictionaryPassword(answer);
  }
  return answer;
}

std::string TSvr_SysInfo::GetClient(const std::string& HLNumber, const std::string& UserName,
                                    int32_t DataOption) {
  TLogScope entries(OperationText("GetClient"));
  const bool admin = IsAdministrator();
  if (DataOption == TOvSysInfo::kUserSettings && !admin &&
      !IsCallersUserName(UserName, caller_uid_)) {
    LogRefusal("GetClient");
    return AccessDeniedText("GetClient");
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(LockA());
    RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
    ScopedActingUid acting(caller_uid_);     // the user settings' file work
    answer = TOvSysInfo::GetClient(HLNumber, UserName, DataOption);
  }
  if (DataOption == TOvSysInfo::kDictionaryConnection && !admin) {
    return WithoutDictionaryPassword(answer);
  }
  return answer;
}

bool TSvr_SysInfo::SetClient(const std::string& HLNumber, const std::string& UserName,
                             const std::string& SysInfo) {
  TLogScope entries(OperationText("SetClient"));
  if (!IsClientOwnInput(SysInfo) && !AdminCall("SetClient")) return false;
  bool names_server = false;
  std::string without_server = WithoutDataCompName(SysInfo, names_server);
  // A user's "DataCompName" is refused alone: the client programs send it
  // with the values that are theirs, and those still apply.
  const bool keep_server = !names_server || AdminCall("SetClient " + std::string(kDataCompName));
  const std::string& input = keep_server ? SysInfo : without_server;
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::SetClient(HLNumber, UserName, input);
}

bool TSvr_SysInfo::SetServer(const std::string& HLNumber, const std::string& UserName,
                             const std::string& SysInfo) {
  TLogScope entries(OperationText("SetServer"));
  if (!AdminCall("SetServer")) return false;
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::SetServer(HLNumber, UserName, SysInfo);
}

bool TSvr_SysInfo::SetClientCurrentUser(const std::string& HLNumber, const std::string& UserName,
                                        const std::string& SysInfo) {
  TLogScope entries(OperationText("SetClientCurrentUser"));
  if (!IsCallersUserName(UserName, caller_uid_) && !AdminCall("SetClientCurrentUser")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  ScopedActingUid acting(caller_uid_);     // the file work runs as the user named
  return TOvSysInfo::SetClientCurrentUser(HLNumber, UserName, SysInfo);
}

std::u16string TSvr_SysInfo::Execute(const std::u16string& ProcessLogicalName,
                                     const std::u16string& InputParams,
                                     std::u16string& OutPutParams) {
  TLogScope entries(OperationText("Execute"));
  OutPutParams.clear();
  const std::string process = Utf16ToUtf8(ProcessLogicalName);
  if (IsFileProcess(process) && !AdminCall("Execute")) {
    return Utf8ToUtf16(AccessDeniedText("Execute"));
  }
  std::string output;
  std::string result;
  {
    std::lock_guard<std::mutex> lock(LockA());
    RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
    result = TOvSysInfo::Execute(process, Utf16ToUtf8(InputParams), output, caller_uid_);
  }
  OutPutParams = Utf8ToUtf16(output);
  return Utf8ToUtf16(result);
}

std::string TSvr_SysInfo::GetPlatformServer() {
  TLogScope entries(OperationText("GetPlatformServer"));
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::GetPlatformServer();
}

bool TSvr_SysInfo::SetPlatformServer(const std::string& SysInfo) {
  TLogScope entries(OperationText("SetPlatformServer"));
  if (!AdminCall("SetPlatformServer")) return false;
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::SetPlatformServer(SysInfo);
}

std::string TSvr_SysInfo::GetPlatformClient() {
  TLogScope entries(OperationText("GetPlatformClient"));
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::GetPlatformClient();
}

bool TSvr_SysInfo::SetPlatformClient(const std::string& SysInfo) {
  TLogScope entries(OperationText("SetPlatformClient"));
  if (!AdminCall("SetPlatformClient")) return false;
  std::lock_guard<std::mutex> lock(LockA());
  RegistryReadSnapshot registry_snapshot;  // one look at each hive per call
  return TOvSysInfo::SetPlatformClient(SysInfo);
}

// ----------------------------------------------------------- registration

namespace {

const std::string& Str(const std::vector<Value>& in, size_t i) { return std::get<std::string>(in[i]); }
int32_t Int(const std::vector<Value>& in, size_t i) { return std::get<int32_t>(in[i]); }
const std::u16string& Wide(const std::vector<Value>& in, size_t i) {
  return std::get<std::u16string>(in[i]);
}

// A handler that runs `call` on a TSvr_SysInfo of its own and answers its
// result.
template <typename Call>
SysInfoHandler Handler(const SysInfoAccess& access, Call call) {
  return [&access, call](const CallContext& context, const std::vector<Value>& in) {
    TSvr_SysInfo service(access, context.caller_uid);
    return std::vector<Value>{call(service, in)};
  };
}

}  // namespace

void RegisterSvrSysInfo(SysInfoServer& server, const SysInfoAccess& access) {
  using In = const std::vector<Value>&;
  auto handle = [&](std::string_view operation, SysInfoHandler handler) {
    server.Handle(kSvrSysInfo, operation, std::move(handler));
  };
  handle("GetServers", Handler(access, [](TSvr_SysInfo& s, In in) { return s.GetServers(Int(in, 0)); }));
  handle("GetClients", Handler(access, [](TSvr_SysInfo& s, In in) { return s.GetClients(Int(in, 0)); }));
  handle("GetServer", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.GetServer(Str(in, 0), Int(in, 1));
         }));
  handle("GetClient", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.GetClient(Str(in, 0), Str(in, 1), Int(in, 2));
         }));
  handle("SetClient", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.SetClient(Str(in, 0), Str(in, 1), Str(in, 2));
         }));
  handle("SetServer", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.SetServer(Str(in, 0), Str(in, 1), Str(in, 2));
         }));
  handle("SetClientCurrentUser", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.SetClientCurrentUser(Str(in, 0), Str(in, 1), Str(in, 2));
         }));
  handle("GetPlatformServer", Handler(access, [](TSvr_SysInfo& s, In) { return s.GetPlatformServer(); }));
  handle("SetPlatformServer", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.SetPlatformServer(Str(in, 0));
         }));
  handle("GetPlatformClient", Handler(access, [](TSvr_SysInfo& s, In) { return s.GetPlatformClient(); }));
  handle("SetPlatformClient", Handler(access, [](TSvr_SysInfo& s, In in) {
           return s.SetPlatformClient(Str(in, 0));
         }));
  // Execute answers "Result" and the out parameter "OutPutParams".
  server.Handle(kSvrSysInfo, "Execute", [&access](const CallContext& context, In in) {
    TSvr_SysInfo service(access, context.caller_uid);
    std::u16string output;
    std::u16string result = service.Execute(Wide(in, 0), Wide(in, 1), output);
    return std::vector<Value>{std::move(result), std::move(output)};
  });
}

}  // namespace orvex
