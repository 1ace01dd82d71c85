// The administration service "Svc_SysAdmin": interrupting and releasing the
// product's server services around an update, under lock B.
//
// This is the stand-in that serves until the service supervision exists: it
// answers "GetServices" false with an empty list and "ServicesInterrupted"
// false, and accepts the one-way "InterruptServices" and "ReleaseServices"
// without acting on them. Those two are for administrators: a call of anyone
// else is logged as refused (a one-way call has no answer to carry it), an
// administrator's is logged with the caller's uid. The supervision thread
// replaces the bodies of TSvc_SysAdmin's operations; registration and the
// access rules stay as they are.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "sysinfo/protocol/Lib_SysInfo.h"
#include "sysinfo/protocol/sysinfo_server.h"
#include "sysinfo/service/Svr_SysInfo.h"

namespace orvex {

// One call of the administration service, made by `caller_uid`.
class TSvc_SysAdmin {
 public:
  TSvc_SysAdmin(const SysInfoAccess& access, uid_t caller_uid);

  // False and an empty list: this service does not supply the list.
  bool GetServices(ServiceList& aServiceList);
  // One-way; administrators only.
  void InterruptServices();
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

// Registers the four operations of "Svc_SysAdmin" with `server`; each call
// gets a TSvc_SysAdmin of its own. `access` must outlive the server.
void RegisterSvcSysAdmin(SysInfoServer& server, const SysInfoAccess& access);

}  // namespace orvex
