// The session of one installation key of the platform: its configuration,
// read from the key's client record of the information service, and the
// logons of the module programs that use it. It publishes two interfaces,
// ILogonAdmin (administration) and IAdmin (configuration and state), as two
// objects that share this one session; neither has a class of its own and
// both are handed out by reference only.
//
// Built so far: the configuration getters with their audit entries, the
// logon list, the splash count and the flags, the server session (its
// opening, the state check with the connection-type check
// ("DefaultConnChecked.ini") and the background probe, the quick reconnect
// of SvrSession, the system version and mode, the product information), the
// dictionary client, the platform version check, the users logged on through
// the key (uKeyInfoLogOnUsers.cpp) and the mask manager.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/recordset.h"
#include "platform/data/variant.h"

namespace orvex {

class TComponentConnectionDV;
class TSysClient;

class TKeyInfoLogOn : public std::enable_shared_from_this<TKeyInfoLogOn> {
 public:
  // Posts a private message of the controller (any thread).
  using MessagePoster = std::function<void(int)>;

  // The session of `hl_number`. The client record is read on first use.
  static std::shared_ptr<TKeyInfoLogOn> Create(std::string hl_number, MessagePoster post = {});
  ~TKeyInfoLogOn();

  const std::string& HLNumber() const { return hl_number_; }
  // The key's SystemDir is set.
  bool Enabled();
  std::string SystemDir();
  // The working folder, created with its parents when missing.
  std::string WorkingDir();
  int LogOnCount() const { return static_cast<int>(logons_.size()); }

  // The two published faces of the session. They keep the session alive.
  DispatchPtr LogonAdmin();
  DispatchPtr Admin();

  // ILogonAdmin's logon list.
  int AddClient(const DispatchPtr& logon);
  bool DeleteClient(const DispatchPtr& logon);
  DispatchPtr LogOnItem(int index) const;

  // Configuration values by the names of the client record. Each read
  // writes the audit entry "TKeyInfoLogOn.Get_<name> Result : <value>".
  std::string ConfigText(const std::string& getter, const std::string& record_name);
  int ConfigInteger(const std::string& getter, const std::string& record_name);

  // The splash window: shown (message 2331, after the splash callback) for
  // the first of nested ShowSplash calls when an interactive user is there,
  // no logon is registered and no reconnection runs; hidden (4031) by each
  // HideSplash with an interactive user.
  using SplashCallback = std::function<void(const std::string& system_dir, const std::string& system_type,
                                            const std::string& category, const std::string& country)>;
  void SetSplashCallback(SplashCallback callback) { splash_callback_ = std::move(callback); }
  void SetInteractive(std::function<bool()> interactive) { interactive_ = std::move(interactive); }
  void ShowSplash();
  void HideSplash();
  bool SplashOpen() const { return splash_count_ > 0; }

  // Removes the logon at `index` and drops it; throws when it is not there.
  void KillLogon(int index);
  // Asks the program of every logon with a window, last first, to quit. A
  // logon that cannot be read is logged and passed over.
  void CloseApps();
  // Checks the state (which opens the session, with its version check);
  // says so to an interactive user when all is current.
  void LaunchManualUpdate();

  bool update_express_version_checked = false;

  // The server session (the application server's session object).
  // OpenSvrSession connects when none is held; `log_state` gets the
  // LogStateEnum value of the attempt (0 held and alive, 1 not available, 8
  // held but broken, 10 version mismatch, 13 connected).
  bool OpenSvrSession(const std::string& machine, int32_t& log_state);
  // Drops the session when nothing uses it.
  void CloseSvrSession();
  // Checks the session and reconnects when there is none; `log_state` gets
  // the key state. False while a reconnection is under way (state 2).
  bool StateOfHL(int32_t& log_state);
  // The session, reconnected for this read; nullptr when it cannot be had.
  DispatchPtr SvrSession();
  // Drops the session and checks the state again.
  void NotifyConnectionError();
  bool HasServerSession() const { return server_session_ != nullptr; }
  int32_t KeyState() const { return key_state_; }

  std::string SystemVersion();
  int32_t SystemMode();
  // SystemType, CountryCode, Category.
  std::vector<std::string> ProductInfo();
  // Makes sure the workstation's platform files are current for this key,
  // starting the update administrator where they are not; runs once per
  // process when it passes, again after a failure. False closes the program
  // (the controller is sent its close message).
  bool CheckPlatformVersion();

  // The key's dictionary client, created and started on first use; throws
  // when it cannot be started (the next call tries again).
  DispatchPtr DictionaryClient();
  // Connects when no server session is held; otherwise empties the
  // dictionary client's caches.
  void RefreshSystemInfo();
  // The published file list: a copy of the dictionary client's, which the
  // caller may filter and move through. Throws when the dictionary has none.
  std::shared_ptr<Recordset> FileList();

  // Drops the users, the logons, the dictionary client and the mask
  // manager; a second call does nothing.
  void DropInterface();

  // ---- Users (uKeyInfoLogOnUsers.cpp)
  // The user `user` logged on with `session_id`: the one already logged
  // (reused only when a given password is theirs) or a new user object
  // started on the server. Retries while the server answers message 2098
  // (not ready), five attempts at most. nullptr with `error` set otherwise.
  DispatchPtr LogUser(const std::string& user, const std::string& session_id, const std::string& password,
                      bool net_user, std::string& error);
  // Logs `company` off its user and drops the user when only the users list
  // and the caller hold it; clears the caller's references and closes the
  // server session when nothing uses it.
  void LogOffUser(Variant& user, Variant& company);
  // Reconnects every user in turn while all so far succeeded.
  bool ReconnectLogons();
  // The users' logon identifiers (a one-dimensional array); empty when none.
  Variant LoggedUsers() const;
  int UserCount() const { return static_cast<int>(users_.size()); }
  // The mask manager, created and initiated on first use; nullptr when it
  // cannot be had (logged KLO016).
  DispatchPtr Mask();
  // Sleeps between the attempts of LogUser (3000 ms); tests put their own.
  void SetRetrySleeper(std::function<void(int)> sleeper) { retry_sleeper_ = std::move(sleeper); }

  // The session behind one of its faces (LogonAdmin or Admin); nullptr for
  // any other object. Objects of this process that hold a face reach the
  // other face's members through it.
  static std::shared_ptr<TKeyInfoLogOn> FromFace(const DispatchPtr& face);

 private:
  TKeyInfoLogOn(std::string hl_number, MessagePoster post);
  TSysClient& Client();
  void Post(int message) {
    if (post_) post_(message);
  }
  void DropSession();
  void Configure(TComponentConnectionDV& connection, const std::string& machine, int type);
  bool ConnectionTypeChecked();
  bool TryConnectionType(int type);
  bool BackgroundProbe();
  void SendStatusToLogons(int32_t mode);
  void RunPlatformCheck(bool& result, std::string& message);
  bool Interactive() const { return interactive_ && interactive_(); }
  DispatchPtr FindUser(const std::string& logon_id);
  void RemoveUser(const std::string& logon_id);
  void DropUsers();
  std::string NotReadyText();

  std::string hl_number_;
  std::unique_ptr<TSysClient> client_;
  std::vector<DispatchPtr> logons_;
  int splash_count_ = 0;
  std::weak_ptr<IDispatchObject> logon_admin_;
  std::weak_ptr<IDispatchObject> admin_;
  bool dropping_ = false;
  MessagePoster post_;
  SplashCallback splash_callback_;
  std::function<bool()> interactive_;
  bool opening_ = false;
  bool checking_platform_ = false;  // CheckPlatformVersion runs
  bool logging_user_ = false;       // LogUser runs
  std::unique_ptr<TComponentConnectionDV> connection_;
  DispatchPtr server_session_;
  int32_t key_state_ = 1;
  bool probing_ = false;
  std::string system_version_;
  bool system_version_asked_ = false;
  std::vector<std::string> product_info_;
  DispatchPtr dictionary_;
  bool platform_checked_ = false;
  bool platform_check_result_ = false;
  bool administrator_needed_logged_ = false;
  // The users by logon identifier, in logon order.
  std::vector<std::pair<std::string, DispatchPtr>> users_;
  DispatchPtr mask_manager_;
  std::function<void(int)> retry_sleeper_;
};

}  // namespace orvex
