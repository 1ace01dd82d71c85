#include "sysinfo/service/Svc_SysAdmin.h"

#include <string>

#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"

namespace orvex {

namespace {

// The start entry now and the end entry when the operation leaves.
class OperationEntries {
 public:
  explicit OperationEntries(const char* operation)
      : text_(std::string("TSvc_SysAdmin.") + operation) {
    LogFile().Write(ltStart, text_);
  }
  ~OperationEntries() { LogFile().Write(ltDown, text_); }
  OperationEntries(const OperationEntries&) = delete;
  OperationEntries& operator=(const OperationEntries&) = delete;

 private:
  std::string text_;
};

}  // namespace

TSvc_SysAdmin::TSvc_SysAdmin(const SysInfoAccess& access, uid_t caller_uid)
    : access_(access), caller_uid_(caller_uid) {}

std::mutex& TSvc_SysAdmin::LockB() {
  static std::mutex lock_b;
  return lock_b;
}

bool TSvc_SysAdmin::AdminCall(const char* operation) const {
  const std::string caller =
      "uid " + std::to_string(caller_uid_) + " (" + LoginNameOfUid(caller_uid_) + ")";
  const std::string text = std::string("TSvc_SysAdmin.") + operation;
  if (!access_.IsAdministrator(caller_uid_)) {
    LogFile().WriteAudit(text + " Acceso denegado al usuario " + caller);
    return false;
  }
  LogFile().WriteAudit(text + " llamada administrativa del usuario " + caller);
  return true;
}

bool TSvc_SysAdmin::GetServices(ServiceList& aServiceList) {
  OperationEntries entries("GetServices");
  std::lock_guard<std::mutex> lock(LockB());
  aServiceList.clear();
  return false;
}

void TSvc_SysAdmin::InterruptServices() {
  OperationEntries entries("InterruptServices");
  if (!AdminCall("InterruptServices")) return;
  std::lock_guard<std::mutex> lock(LockB());
  // Nothing to interrupt until the supervision thread exists.
}

void TSvc_SysAdmin::ReleaseServices() {
  OperationEntries entries("ReleaseServices");
  if (!AdminCall("ReleaseServices")) return;
  std::lock_guard<std::mutex> lock(LockB());
  // Nothing to release until the supervision thread exists.
}

bool TSvc_SysAdmin::ServicesInterrupted() {
  OperationEntries entries("ServicesInterrupted");
  std::lock_guard<std::mutex> lock(LockB());
  return false;
}

void RegisterSvcSysAdmin(SysInfoServer& server, const SysInfoAccess& access) {
  using In = const std::vector<Value>&;
  server.Handle(kSvcSysAdmin, "GetServices", [&access](const CallContext& context, In) {
    TSvc_SysAdmin service(access, context.caller_uid);
    ServiceList list;
    bool result = service.GetServices(list);
    return std::vector<Value>{result, std::move(list)};
  });
  server.Handle(kSvcSysAdmin, "InterruptServices", [&access](const CallContext& context, In) {
    TSvc_SysAdmin(access, context.caller_uid).InterruptServices();
    return std::vector<Value>{};
  });
  server.Handle(kSvcSysAdmin, "ReleaseServices", [&access](const CallContext& context, In) {
    TSvc_SysAdmin(access, context.caller_uid).ReleaseServices();
    return std::vector<Value>{};
  });
  server.Handle(kSvcSysAdmin, "ServicesInterrupted", [&access](const CallContext& context, In) {
    return std::vector<Value>{TSvc_SysAdmin(access, context.caller_uid).ServicesInterrupted()};
  });
}

}  // namespace orvex
