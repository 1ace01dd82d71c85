// TOvSysInfoStub: the client programs' calls of the local system-information
// service, one remote call each over a fresh connection.
//
// Every call first checks that the service is running (uCtrlServices.h): a
// stopped service is checked again after "ReattemptsSleep" seconds, at most
// four checks in all; any other state, or a state that cannot be read, fails
// the call at once. The connection goes to the "ListenAddress" (127.0.0.1
// when the service listens on every address) and "Port" of the settings in
// "Services.Ini", ciphered with their "CipherKey" (sysinfo_settings.h).
//
// Nothing escapes these functions: a failed call gives the error text
// "SysInfoException=" + the message without its line breaks, or a false
// result, as each function says. Failures are logged.
//
// Caches: the last successful GetClient answer with data option 0 of each
// key, and the last GetPlatformClient answer, are kept for one minute.
// Answers holding "SysInfoException" are never cached. The caches are
// guarded by a mutex, so several threads may call the stub.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace orvex {

// The service check refused the call. what() is the text for the user.
class ESysInfoStub : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TOvSysInfoStub {
 public:
  TOvSysInfoStub() = delete;

  // "GetClient" with "UserName" = UserName(). Data option 0 is answered from
  // the client cache while its entry is fresh; a fresh successful answer
  // replaces the key's entry. Other options always call the service.
  static std::string GetClient(const std::string& key, int data_option);
  // "GetClients" / "GetServers" with the choice mapped 0 to 0, 1 to 1 and
  // anything else to 2 (all installations).
  static std::string GetClients(int type_system);
  static std::string GetServers(int type_system);
  // "GetServer"; never cached.
  static std::string GetServer(const std::string& key, int data_option);

  // "SetClient" with UserName(); a true answer removes the key from the
  // client cache. False on any error.
  static bool SetClient(const std::string& key, const std::string& changes);
  // "SetClientCurrentUser" with UserName(); false on any error.
  static bool SetClientCurrentUser(const std::string& key, const std::string& changes);

  // "Execute" of a logical process: returns its result (empty on success)
  // and sets `output`. A failed call gives the result "SysInfoException=" +
  // message and an empty output.
  static std::string Execute(const std::string& process_name, const std::string& input,
                             std::string& output);

  // "GetPlatformClient", answered from the platform cache while it is fresh.
  static std::string GetPlatformClient();

  // "InterruptServices" / "ReleaseServices" of "Svc_SysAdmin"; errors are
  // logged and swallowed.
  static void InterruptServices();
  static void ReleaseServices();
  // "ServicesInterrupted" of "Svc_SysAdmin"; false on any error.
  static bool ServicesInterrupted();

  // ---- The pieces, public for the gateway, the tools and the tests.

  // The process user's name without its domain: the part of
  // GetCurrentUserName after its backslash, upper case.
  static std::string UserName();

  // Checks the service before a call (see above). Throws ESysInfoStub with
  // "No fue posible evaluar el estado del Servicio de Información del
  // Sistema. ..." when the state cannot be read, or "El Servicio de
  // Información del Sistema se encuentra en estado <name>. ..." when it is
  // not running after the checks.
  static void CheckService();

  // "ReattemptsSleep" of [SysInfoService] in "Services.Ini", in seconds: 2
  // when the file does not exist; when the key is missing, 2 is written (if
  // the file may be written by us; a file of the service is read only) and
  // used. A negative value counts as 0, and more than an hour as an hour.
  static int ReattemptsSleep();

  // What waits between two checks; the default sleeps that many seconds.
  // An empty function restores the default. Tests count the waits with it.
  using Sleeper = std::function<void(int seconds)>;
  static void SetReattemptSleeper(Sleeper sleeper);

  // Empties both caches.
  static void ClearCaches();
};

}  // namespace orvex
