// The key session's server session: opening it, the state check with its
// connection-type check and background probe, the quick reconnect of
// SvrSession, and what is asked of the server session (version, mode,
// product information).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "client/session/busy_guard.h"
#include "client/session/controller_messages.h"
#include "client/session/uKeyInfoLogOn.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/dispatch_object.h"
#include "platform/ini_file.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "remoting/UControlesMix.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

// Log states this file stores in key_state_ or hands back through log_state; OpenSvrSession also
// reports 0 when an existing session is still connected.
constexpr int32_t kStateUnavailable = 1;
constexpr int32_t kStateBusy = 2;
constexpr int32_t kStateBroken = 8;
constexpr int32_t kStateVersionMismatch = 10;
constexpr int32_t kStateConnected = 13;

// LogModeEnum.
constexpr int32_t kLogOn = 0;
// Values passed to every logon's SendStatus: kLogOff when StateOfHL finds the connection gone,
// kLogOn once it is reopened and every user has reconnected.
constexpr int32_t kLogOff = 1;

// Section and keys of DefaultConnChecked.ini. An Assigned value of 1 means a connection type has
// already been found to work. The Default value picks which type is tried first.
constexpr const char* kConnectionSection = "Connection";
constexpr const char* kAssigned = "DataConnTypeAssigned";
constexpr const char* kDefault = "DataConnTypeDefault";

// "DefaultConnChecked.ini" of the key's data folder.
std::filesystem::path DefaultConnCheckedFile(const std::string& key) {
  // One file per key, in that key's common data folder.
  return std::filesystem::path(TOvApplication::GetCommonDataFolder(key)) / "DefaultConnChecked.ini";
}

// Waits on the loop (serving it) until `done`.
void WaitServing(const std::function<bool()>& done) {
  // RunUntil returns at the latest after 20 ms, so `done` is checked again at least that often,
  // even if the flag is set by another thread without waking the loop.
  MainLoop& loop = ThisThreadLoop();
  while (!done()) loop.RunUntil(done, MainLoop::Clock::now() + std::chrono::milliseconds(20));
}

}  // namespace

// Tells every module program's logon that the server went or came back. A
// logon whose program has gone does not keep the others from hearing it.
void TKeyInfoLogOn::SendStatusToLogons(int32_t mode) {
  // The loop runs over a copy, so a SendStatus call that changes logons_ while it runs cannot
  // invalidate the iteration.
  std::vector<DispatchPtr> logons = logons_;
  for (const DispatchPtr& logon : logons) {
    try {
      CallByName(*logon, "SendStatus", DISPATCH_METHOD, {Variant(mode)});
    } catch (const std::exception&) {
    }
  }
}

// Fills a connection from the client's connection information. The server comes from that
// information, while the machine and connection type come from the caller.
void TKeyInfoLogOn::Configure(TComponentConnectionDV& connection, const std::string& machine, int type) {
  TConnectionInfo& info = Client().ConnectionInfo();
  connection.ServerGUID = info.ServerGUID();
  connection.ServerName = info.ServerName();
  connection.ConnectionType = static_cast<TConnectionTypeDv>(type);
  connection.InternetTimeOut = info.DataTimeout();
  connection.Port = info.DataPort();
  connection.ComputerName = machine;
}

// The session reference is released before the connection is closed. Every failed open or lost
// connection in this file ends here.
void TKeyInfoLogOn::DropSession() {
  server_session_.reset();
  try {
    connection_->SetConnected(false);
  } catch (const std::exception&) {
    // A connection that will not close is as dropped as one that does.
  }
}

// With no server session, it opens one and reports kStateConnected, kStateUnavailable or
// kStateVersionMismatch. With a session already open, it only checks the connection and reports 0
// or kStateBroken, leaving the session in place. log_state starts at kStateUnavailable, so any
// early exit reports that state.
bool TKeyInfoLogOn::OpenSvrSession(const std::string& requested_machine, int32_t& log_state) {
  // A call that arrives while an opening waits (its version check serves
  // the loop) is refused rather than run over the half-opened session.
  BusyGuard opening(opening_, "TKeyInfoLogOn.OpenSvrSession: ya hay una apertura en curso");
  bool result = false;
  // Upper-cased so that the comparison with the stored machine name below ignores case.
  const std::string machine = ToUpper(requested_machine);
  log_state = kStateUnavailable;
  try {
    if (!server_session_) {
      try {
        Configure(*connection_, machine, Client().ConnectionInfo().DataConnType());
        // Connects with half the connection's own timeout; for example, an InternetTimeOut of 30
        // gives 15.
        connection_->ConnectChecked(connection_->InternetTimeOut / 2);
        // A connection that did not come up leaves server_session_ null, so the open counts as
        // failed.
        if (connection_->Connected()) server_session_ = connection_->AppServer();
      } catch (const std::exception&) {
        DropSession();
        LogFile().Write(ltError, "No fue posible establecer la conexión con el servidor (KLO004)");
      }
      result = server_session_ != nullptr;
      if (result) {
        log_state = kStateConnected;
        // The machine that answered becomes the client's data machine, so later reconnects from
        // StateOfHL, which pass DataCompName, go back to it.
        if (ToUpper(Client().ConnectionInfo().DataCompName()) != machine) {
          Client().SetDataCompName(machine);
          TOvSysInfoGateWay::SetClient(Client());
        }
        // Called for its side effects: it asks the server for its version once and updates the
        // client record and the dictionary cache.
        SystemVersion();
        // A check that is running opened this session itself: it decides.
        if (!checking_platform_ && !CheckPlatformVersion()) {
          // On a mismatch the session opened here is dropped again, so the caller is left with no
          // session.
          result = false;
          log_state = kStateVersionMismatch;
          DropSession();
        }
      } else {
        log_state = kStateUnavailable;
        DropSession();
        LogFile().Write(ltError, "No fue posible establecer la conexión con el Servidor " + machine + " (" +
                                     std::to_string(log_state) + ") (KLO015)");
      }
    } else {
      try {
        // The session is not dropped here even when it is broken; StateOfHL is the method that
        // drops it and reconnects.
        result = connection_->Connected();
        if (result) {
          log_state = 0;
        } else {
          log_state = kStateBroken;
          LogFile().WriteAudit("Conexión con Servidor interrumpida (KLO002)");
        }
      } catch (const std::exception&) {
        result = false;
        log_state = kStateBroken;
        LogFile().Write(ltError, "Conexión con Servidor interrumpida (KLO003)");
      }
    }
  } catch (const std::exception&) {
    // Any other failure leaves no session and reports kStateUnavailable.
    DropSession();
    log_state = kStateUnavailable;
    LogFile().Write(ltError, "Anomalía durante el acceso al sistema en la computadora " + machine + " (KLO007)");
  }
  LogFile().WriteAudit("TKeyInfoLogOn.OpenSvrSession - LogState: " + std::to_string(log_state));
  return result;
}

void TKeyInfoLogOn::CloseSvrSession() {
  // The session stays open while any logon remains, while a reconnect is running (key_state_ busy)
  // or while the splash is shown.
  if (LogOnCount() != 0 || key_state_ == kStateBusy || SplashOpen()) return;
  try {
    DropInterface();
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Intentando deslogueo (KLO008) ");
  }
  // Dropped even when DropInterface failed.
  DropSession();
}

// Checks the server session and, when there is none, tries to reconnect within the same call.
// While key_state_ is kStateBusy it does nothing and reports kStateBusy, which keeps a call that
// arrives while the loop is served during a reconnect from starting a second one.
bool TKeyInfoLogOn::StateOfHL(int32_t& log_state) {
  TLogScope scope("TKeyInfoLogOn.StateOfHL");
  bool result = false;
  if (key_state_ != kStateBusy) {
    if (server_session_) {
      try {
        result = connection_->Connected();
        if (!result) {
          LogFile().WriteAudit("TKeyInfoLogOn.StateOfHL, not Connected, LogOnSendStatus");
          // A lost connection is announced and dropped, and the block below then tries to
          // reconnect at once.
          SendStatusToLogons(kLogOff);
          DropSession();
        }
      } catch (const std::exception&) {
        DropSession();
        LogFile().Write(ltError, "Conexión con el Servidor interrumpida (KLO011)");
      }
    }
    if (!server_session_) {
      // Marks the key as busy for the whole reconnect; every path below replaces this value.
      key_state_ = kStateBusy;
      try {
        // ConnectionTypeChecked may probe with each type before this second probe with the type it
        // settled on.
        if (ConnectionTypeChecked() && BackgroundProbe()) {
          LogFile().WriteAudit("TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect, BckgrCnnToSvr_CouldConnect True");
          int32_t state = kStateUnavailable;
          if (OpenSvrSession(Client().ConnectionInfo().DataCompName(), state)) {
            LogFile().WriteAudit("TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect, OpenSvrSession True");
            // Logons are told the server is back only if every user reconnected. The
            // connection-back message is posted either way.
            if (ReconnectLogons()) SendStatusToLogons(kLogOn);
            Post(kMsgConnectionBack);
          }
          // Keeps what the open reported: kStateConnected on success, or kStateUnavailable or
          // kStateVersionMismatch.
          key_state_ = state;
        } else {
          LogFile().WriteAudit("TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect, BckgrCnnToSvr_CouldConnect False");
          key_state_ = kStateUnavailable;
          Post(kMsgConnectionLost);
        }
      } catch (const std::exception&) {
        key_state_ = kStateUnavailable;
        DropSession();
        LogFile().Write(ltError, "Intentando reestablecer la conexión con el Servidor (KLO012)");
      }
      result = server_session_ != nullptr;
    }
  }
  // When no reconnect was tried, this reports the state stored by an earlier call.
  log_state = key_state_;
  LogFile().WriteAudit("TKeyInfoLogOn.StateOfHL, LogState: " + std::to_string(log_state));
  return result;
}

// Once a type was found to work on this machine the check passes at once.
// When every type fails, the client record keeps the type it had.
bool TKeyInfoLogOn::ConnectionTypeChecked() {
  IniFile ini(DefaultConnCheckedFile(hl_number_));
  // Once Assigned is 1, the file is not written and no probe runs.
  if (ini.ReadInteger(kConnectionSection, kAssigned, 0) == 1) return true;
  long long stored = ini.ReadInteger(kConnectionSection, kDefault, -1);
  // A missing Default key is stored as 0.
  if (stored == -1) {
    ini.WriteInteger(kConnectionSection, kDefault, 0);
    stored = 0;
  }
  // Only types 0 and 2 are tried, and the second only if the first fails. A stored 0 tries 0 and
  // then 2; a stored 5 tries 2 and then 0.
  const int first = stored == 0 ? 0 : 2;
  // Read before trying, because TryConnectionType changes the client's DataConnType.
  const int had = Client().ConnectionInfo().DataConnType();
  bool ok = TryConnectionType(first) || TryConnectionType(2 - first);
  if (ok) {
    // After a success the working type stays in the client record.
    ini.WriteInteger(kConnectionSection, kAssigned, 1);
  } else if (Client().ConnectionInfo().DataConnType() != had) {
    try {
      Client().SetInteger("DataConnType", had);
      TOvSysInfoGateWay::SetClient(Client());
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "TKeyInfoLogOn.DefaultConnChecked - CambioConexionDefecto", e);
    }
  }
  try {
    // A failed save is only logged; the result stands.
    ini.Save();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TKeyInfoLogOn.DefaultConnChecked", e);
  }
  LogFile().WriteResult(ltAudit, "TKeyInfoLogOn.DefaultConnChecked", ok);
  return ok;
}

// Switches the client record to `type` if it holds another type, probes, and succeeds only if a
// new gateway instance gives a non-empty dictionary connection string.
bool TKeyInfoLogOn::TryConnectionType(int type) {
  try {
    if (type != Client().ConnectionInfo().DataConnType()) {
      try {
        Client().SetInteger("DataConnType", type);
        if (!TOvSysInfoGateWay::SetClient(Client())) return false;
      } catch (const std::exception&) {
        LogFile().Write(ltError, "TKeyInfoLogOn.DefaultConnChecked - CambioConexionDefecto");
        return false;
      }
    }
    if (!BackgroundProbe()) return false;
    return !TOvSysInfoGateWay::SysClientNewInstance(hl_number_)->DictionaryCnxnStr().empty();
  } catch (const std::exception&) {
    LogFile().Write(ltError, "TKeyInfoLogOn.DefaultConnChecked - PrueboConexion");
    return false;
  }
}

// Tries the server from a thread of its own with a connection of its own,
// serving the loop while it waits; a second probe asked meanwhile fails.
bool TKeyInfoLogOn::BackgroundProbe() {
  TLogScope scope("TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect");
  if (probing_) return false;
  // A probe asked while the loop is served during this one returns false at once.
  probing_ = true;
  // Clears probing_ on every way out of the method, exceptions included.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{probing_};
  // A connection of its own, so connection_ and server_session_ are left untouched by the probe.
  auto connection = std::make_shared<TComponentConnectionDV>();
  Configure(*connection, Client().ConnectionInfo().DataCompName(), Client().ConnectionInfo().DataConnType());
  // Shared pointers keep the connection and both flags alive inside the thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto could_connect = std::make_shared<std::atomic<bool>>(false);
  LogFile().Write(ltTech, "TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect, Resume");
  LogFile().Write(ltTech, "TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect, WaitFor");
  // The thread connects, records whether it got through, always closes again, and sets `done`
  // last, so the result is final once `done` is seen.
  std::thread probe([connection, done, could_connect] {
    try {
      connection->ConnectChecked(connection->InternetTimeOut / 2);
      *could_connect = connection->Connected();
    } catch (const std::exception&) {
      // could_connect stays false when connecting throws.
      LogFile().Write(ltError, "En Background connection");
    }
    try {
      connection->SetConnected(false);
    } catch (const std::exception&) {
    }
    *done = true;
  });
  // The loop keeps being served during the probe, so StateOfHL or another probe may be entered
  // meanwhile.
  WaitServing([&] { return done->load(); });
  // The join happens after `done` is seen, when the thread has finished its work.
  probe.join();
  LogFile().WriteResult(ltAudit, "TKeyInfoLogOn.BckgrCnnToSvr_CouldConnect, CouldConnect", *could_connect);
  return *could_connect;
}

// With no session, StateOfHL's full reconnect provides one. With a session, it is always dropped
// and reopened quickly, with no state or version check.
DispatchPtr TKeyInfoLogOn::SvrSession() {
  try {
    if (!server_session_) {
      int32_t state = 0;
      // StateOfHL's state is discarded; only whether it connected matters here.
      return StateOfHL(state) ? server_session_ : nullptr;
    }
    DropSession();
    try {
      Configure(*connection_, Client().ConnectionInfo().DataCompName(), Client().ConnectionInfo().DataConnType());
      connection_->ConnectChecked(connection_->InternetTimeOut / 2);
      server_session_ = connection_->AppServer();
    } catch (const std::exception&) {
      LogFile().Write(ltError,
                      "TKeyInfoLogOn.QuickConnectToSvrSession: No fue posible establecer la conexión con el servidor "
                      "(KLO019)");
      // After a failed quick reconnect, StateOfHL tries the full reconnect. The session returned
      // below is whatever that left, possibly null.
      NotifyConnectionError();
    }
    return server_session_;
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Obteniendo SvrSession para " + hl_number_ + " (KLO022)");
    NotifyConnectionError();
    return nullptr;
  }
}

// The state StateOfHL reports is discarded. With the session just dropped, StateOfHL tries to
// reconnect unless a reconnect is already running.
void TKeyInfoLogOn::NotifyConnectionError() {
  DropSession();
  int32_t state = 0;
  StateOfHL(state);
}

std::string TKeyInfoLogOn::SystemVersion() {
  // Without a server session, the client's recorded version is the answer.
  if (system_version_.empty()) system_version_ = Client().SystemVersion();
  if (server_session_ && !system_version_asked_) {
    try {
      Variant version;
      CallByName(*server_session_, "GetSystemVersion", DISPATCH_METHOD,
                 {Variant(hl_number_), Variant::ByRef(&version)});
      system_version_ = version.ToText();
      // Set only on success, so a failed request is asked again on the next call.
      system_version_asked_ = true;
      // A version that differs from the client's is stored in the client record and passed to the
      // gateway.
      if (system_version_ != Client().SystemVersion()) {
        Client().SetSystemVersion(system_version_);
        TOvSysInfoGateWay::SetClient(Client());
        // A new version of the system brings a new dictionary.
        if (dictionary_) CallByName(*dictionary_, "ClearCache", DISPATCH_METHOD);
      }
    } catch (const std::exception&) {
      LogFile().Write(ltError, "Durante la lectura de la versión del sistema (KLO025)");
    }
  }
  LogFile().WriteAudit("TKeyInfoLogOn.Get_SystemVersion(" + hl_number_ + "): " + system_version_);
  return system_version_;
}

int32_t TKeyInfoLogOn::SystemMode() {
  // Reports 2 with no session, without asking the server.
  if (!server_session_) return 2;
  // Because a session exists here, SvrSession drops and reopens it before the call. Errors from
  // GetSystemMode reach the caller.
  DispatchPtr session = SvrSession();
  if (!session) return 2;
  Variant mode;
  CallByName(*session, "GetSystemMode", DISPATCH_METHOD, {Variant::ByRef(&mode)});
  return mode.ToInt32();
}

std::vector<std::string> TKeyInfoLogOn::ProductInfo() {
  // Filled with three texts (type, country, category) on the first success, then served from the
  // cache.
  if (product_info_.empty()) {
    try {
      if (DispatchPtr session = SvrSession()) {
        Variant type, country, category;
        CallByName(*session, "GetProductInfo", DISPATCH_METHOD,
                   {Variant(hl_number_), Variant::ByRef(&type), Variant::ByRef(&country), Variant::ByRef(&category)});
        product_info_ = {type.ToText(), country.ToText(), category.ToText()};
      }
    } catch (const std::exception&) {
      product_info_.clear();  // asked again next time
    }
  }
  // With no answer yet, three empty strings come back, so callers can always index 0 to 2.
  return product_info_.empty() ? std::vector<std::string>(3) : product_info_;
}

}  // namespace orvex
