// TfrmSplash: the logon dialog's model. It walks the user through up to
// four pages (legal notice, server, user and password, company), runs no
// check itself (each is a call back into the logon), and remembers the
// user's last choices in the key's current-user settings. A view (the Qt
// dialog, or a scripted one in tests) shows the pages and presses the
// buttons; the model decides everything else.
//
// Thread rule: the program's main loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/session/uLogOn.h"

namespace orvex {

class TSysClient;
class TfrmSplash;

// Steps of the dialog.
enum SplashStep : int {
  kStepClose = 0,
  kStepLegal = 1,
  kStepServer = 2,
  kStepUser = 3,
  kStepAdministrator = 4,
  kStepCompany = 5,
  kStepDone = 6,
};

// What a view shows and how the user answers. Run shows the dialog and
// returns once the model is finished (the buttons call Next, Back and
// Cancel of the model, the edits its setters).
class TSplashView {
 public:
  virtual ~TSplashView() = default;
  virtual void ShowPage(SplashStep page) {}
  virtual void SetBackEnabled(bool enabled) {}
  virtual void SetNextEnabled(bool enabled) {}
  virtual void SetCompanies(const std::vector<std::pair<std::string, std::string>>& rows) {}
  virtual void Run(TfrmSplash& dialog) = 0;
};

class TfrmSplash : public TLogonDialog {
 public:
  explicit TfrmSplash(std::unique_ptr<TSplashView> view);
  ~TfrmSplash() override;

  // The dialog sequence of a logon: the checks call back into `logon`.
  bool Run(TLogOn& logon, const LogonRequest& request, bool& cancelled) override;

  // The buttons.
  void Next();
  void Back();
  void Cancel();
  bool Finished() const { return step_ == kStepClose || step_ == kStepDone; }
  bool Visible() const { return visible_; }
  SplashStep Step() const { return static_cast<SplashStep>(step_); }

  // The edits, as the user left them.
  std::string user;
  std::string password;
  std::string domain;
  bool network = false;
  bool network_enabled = true;
  bool show_at_start = false;
  // The "EmpresaID" of the selected company row; empty when none.
  std::string selected_company;
  // Texts shown to the user (show-message callback), oldest first.
  std::vector<std::string> shown_messages;

 private:
  void ShowStep();
  bool Validate();
  bool FillCompanies();
  void Message(const std::string& text, const std::string& caption);

  std::unique_ptr<TSplashView> view_;
  TLogOn* logon_ = nullptr;
  LogonRequest request_;
  std::unique_ptr<TSysClient> client_;
  int step_ = kStepClose;
  std::set<int> shown_;
  bool caller_gave_user_ = false;
  bool show_legal_ = false;
  bool cancelled_ = false;
  bool visible_ = false;
  int logon_kind_ = 0;
  std::string company_to_use_;
  std::string machine_;
  int32_t system_mode_ = 0;
  std::vector<std::string> domains_;
  // Company rows: caption, "EmpresaID".
  std::vector<std::pair<std::string, std::string>> companies_;
};

}  // namespace orvex
