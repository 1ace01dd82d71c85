#include "sysinfo/service/Svc_SysAdmin.h"

#include <string>
#include <vector>

#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "sysinfo/service/security_audit.h"

namespace orvex {

namespace {

// The start entry now and the end entry when the operation leaves.
// The start and exit entries of an operation of this service.
TLogScope OperationEntries(const char* operation) {
  return TLogScope(std::string("TSvc_SysAdmin.") + operation);
}

// The global the operations share (guarded by lock B): the current thread,
// the clock it was made with, and the threads a takeover replaced, which end
// on their own and are freed here.
struct ManagerGlobal {
  std::unique_ptr<ThSysInfoServiceManager> current;
  std::shared_ptr<TManagerClock> clock;
  std::vector<std::unique_ptr<ThSysInfoServiceManager>> retired;

  void FreeFinishedRetired() {
    std::erase_if(retired, [](const auto& manager) { return manager->Finished(); });
  }
};

ManagerGlobal& Global() {
  static ManagerGlobal global;
  return global;
}

}  // namespace

void StartSysInfoServiceManager(std::shared_ptr<TManagerClock> clock) {
  std::lock_guard<std::mutex> lock(TSvc_SysAdmin::LockB());
  ManagerGlobal& global = Global();
  if (!global.current) {
    global.clock = clock ? std::move(clock) : SystemManagerClock();
    global.current = std::make_unique<ThSysInfoServiceManager>(global.clock);
  }
  global.current->Resume();
}

void SuspendSysInfoServiceManager() {
  std::lock_guard<std::mutex> lock(TSvc_SysAdmin::LockB());
  if (Global().current) Global().current->Suspend();
}

void ResumeSysInfoServiceManager() {
  std::lock_guard<std::mutex> lock(TSvc_SysAdmin::LockB());
  if (Global().current) Global().current->Resume();
}

void EndSysInfoServiceManager() {
  std::lock_guard<std::mutex> lock(TSvc_SysAdmin::LockB());
  ManagerGlobal& global = Global();
  if (global.current) global.retired.push_back(std::move(global.current));
  for (auto& manager : global.retired) {
    manager->Resume();
    manager->Terminate();
  }
  for (auto& manager : global.retired) manager->WaitFor();
  global.retired.clear();
  global.clock.reset();
}

uint64_t SysInfoServiceManagerId() {
  std::lock_guard<std::mutex> lock(TSvc_SysAdmin::LockB());
  return Global().current ? Global().current->Id() : 0;
}

TSvc_SysAdmin::TSvc_SysAdmin(const SysInfoAccess& access, uid_t caller_uid)
    : access_(access), caller_uid_(caller_uid) {}

std::mutex& TSvc_SysAdmin::LockB() {
  static std::mutex lock_b;
  return lock_b;
}

bool TSvc_SysAdmin::AdminCall(const char* operation) const {
  const std::string text = std::string("TSvc_SysAdmin.") + operation;
  if (!access_.IsAdministrator(caller_uid_)) {
    AuditRefusal(text, caller_uid_);
    return false;
  }
  AuditAdministrativeCall(text, caller_uid_);
  return true;
}

bool TSvc_SysAdmin::GetServices(ServiceList& aServiceList) {
  TLogScope entries = OperationEntries("GetServices");
  std::lock_guard<std::mutex> lock(LockB());
  aServiceList.clear();
  return false;
}

void TSvc_SysAdmin::InterruptServices() {
  TLogScope entries = OperationEntries("InterruptServices");
  if (!AdminCall("InterruptServices")) return;
  std::lock_guard<std::mutex> lock(LockB());
  ManagerGlobal& global = Global();
  global.FreeFinishedRetired();
  if (!global.current) return;  // the service is stopping: nothing supervises
  global.current->Suspend();
  try {
    global.current->SetInterrupted(true);
  } catch (const EServiceManager& e) {
    LogFile().WriteException(ltFail, "TSvc_SysAdmin.InterruptServices", e);
    auto fresh = std::make_unique<ThSysInfoServiceManager>(global.clock);  // suspended
    fresh->SetInterrupted(true);
    // The replaced thread is ended, not left suspended: it could wake later
    // and supervise beside its successor.
    global.current->Terminate();
    global.retired.push_back(std::move(global.current));
    global.current = std::move(fresh);
  }
  global.current->Resume();
}

void TSvc_SysAdmin::ReleaseServices() {
  TLogScope entries = OperationEntries("ReleaseServices");
  if (!AdminCall("ReleaseServices")) return;
  std::lock_guard<std::mutex> lock(LockB());
  ManagerGlobal& global = Global();
  if (!global.current) return;
  global.current->SetInterrupted(false);
  global.current->Resume();
}

bool TSvc_SysAdmin::ServicesInterrupted() {
  TLogScope entries = OperationEntries("ServicesInterrupted");
  std::lock_guard<std::mutex> lock(LockB());
  return Global().current && Global().current->ServicesStopped();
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
