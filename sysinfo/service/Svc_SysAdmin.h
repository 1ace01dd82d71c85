// The administration service "Svc_SysAdmin": interrupting and releasing the
// product's server services around an update, under lock B.
//
// The operations act on the process's service-supervision thread (see
// "sysinfo/service/ServiceManager.h"), which the service host creates, pauses,
// continues and ends through the functions below. Lock B guards that thread's
// global and serialises the operations and the host's use of it.
//
// "GetServices" answers false with an empty list. "InterruptServices" and
// "ReleaseServices" are for administrators: a call of anyone else is logged
// as refused (a one-way call has no answer to carry it), an administrator's
// is logged with the caller's uid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "sysinfo/protocol/Lib_SysInfo.h"
#include "sysinfo/protocol/sysinfo_server.h"
#include "sysinfo/service/ServiceManager.h"
#include "sysinfo/service/Svr_SysInfo.h"

namespace orvex {

// One call of the administration service, made by `caller_uid`.
class TSvc_SysAdmin {
 public:
  TSvc_SysAdmin(const SysInfoAccess& access, uid_t caller_uid);

  // False and an empty list: this service does not supply the list.
  bool GetServices(ServiceList& aServiceList);
  // One-way; administrators only. Interrupts the supervision: its next cycle
  // stops every product service. When an earlier interruption has waited
  // more than 50 seconds for the stop, the registered services are stopped
  // at once and a new supervision thread takes over, interrupting; the old
  // one is ended.
  void InterruptServices();
  // One-way; administrators only. Lets the supervision run again.
  void ReleaseServices();
  // Whether the product's services are stopped after an interruption.
  bool ServicesInterrupted();

  // Lock B, held by every operation.
  static std::mutex& LockB();

 private:
  bool AdminCall(const char* operation) const;

  const SysInfoAccess& access_;
  uid_t caller_uid_;
};

// The process's supervision thread, under lock B. Start creates it
// (suspended, with `clock`, the machine's when null) when there is none and
// resumes it; Suspend and Resume pause and continue it; End asks it, and any
// thread a takeover replaced, to terminate, waits for them and frees them.
void StartSysInfoServiceManager(std::shared_ptr<TManagerClock> clock = nullptr);
void SuspendSysInfoServiceManager();
void ResumeSysInfoServiceManager();
void EndSysInfoServiceManager();
// The Id() of the current thread; 0 when there is none.
uint64_t SysInfoServiceManagerId();

// Registers the four operations of "Svc_SysAdmin" with `server`; each call
// gets a TSvc_SysAdmin of its own. `access` must outlive the server.
void RegisterSvcSysAdmin(SysInfoServer& server, const SysInfoAccess& access);

}  // namespace orvex
