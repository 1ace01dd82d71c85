// The session of one installation key of the platform: its configuration,
// read from the key's client record of the information service, and the
// logons of the module programs that use it. It publishes two interfaces,
// ILogonAdmin (administration) and IAdmin (configuration and state), as two
// objects that share this one session; neither has a class of its own and
// both are handed out by reference only.
//
// Built so far: the configuration getters with their audit entries, the
// logon list, the splash count and the flags. The members that need the
// application server (the server session, users, the dictionary, masks,
// the version check) answer "not implemented yet" until they are built.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/data/variant.h"

namespace orvex {

class TSysClient;

class TKeyInfoLogOn : public std::enable_shared_from_this<TKeyInfoLogOn> {
 public:
  // The session of `hl_number`. The client record is read on first use.
  static std::shared_ptr<TKeyInfoLogOn> Create(std::string hl_number);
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

  // Splash count (ShowSplash/HideSplash).
  void ShowSplash() { ++splash_count_; }
  void HideSplash() {
    if (splash_count_ > 0) --splash_count_;
  }
  bool SplashOpen() const { return splash_count_ > 0; }

  bool update_express_version_checked = false;

  // Drops the logons and the faces' hold on the session; a second call
  // does nothing.
  void DropInterface();

 private:
  explicit TKeyInfoLogOn(std::string hl_number);
  TSysClient& Client();

  std::string hl_number_;
  std::unique_ptr<TSysClient> client_;
  std::vector<DispatchPtr> logons_;
  int splash_count_ = 0;
  std::weak_ptr<IDispatchObject> logon_admin_;
  std::weak_ptr<IDispatchObject> admin_;
  bool dropping_ = false;
};

}  // namespace orvex
