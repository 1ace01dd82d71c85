// ModuleProgram: what a module program written in C++ needs of VelmoCli.
//
// A module program logs its user on through VelmoCli's logon object and
// then works through the objects that logon hands it (menus, data,
// reports), all over the local automation channel. It also has a window on
// the user's message bus: VelmoCli asks it there to quit (an update must
// replace its files, the user closes every program), and the workstation
// notifications of its installation arrive there. The handle it gives at
// logon is that window's, so VelmoCli can address it.
//
// Thread rule: a ModuleProgram belongs to the thread of its loop; the
// objects it creates are that thread's (remoting/local_client.h).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/app_window.h"
#include "platform/data/variant.h"
#include "platform/main_loop.h"

namespace orvex {

// A logon VelmoCli refused; what() is VelmoCli's text.
class ModuleLogonError : public std::runtime_error {
 public:
  ModuleLogonError(const std::string& what, int32_t log_state) : std::runtime_error(what), log_state_(log_state) {}
  // The logon's LogState after the refusal.
  int32_t log_state() const { return log_state_; }

 private:
  int32_t log_state_;
};

struct ModuleLogon {
  std::string hl_number;     // the installation key, e.g. "1001"
  std::string user_name;     // "DOMINIO\USUARIO" or "USUARIO"
  std::string password;      // empty: VelmoCli reuses a user logged on already
  std::string company_id;    // the company to log on to
  std::string app_title;     // the program's title
  int32_t module_number = 0;
  int32_t process_number = 0;
};

class ModuleProgram {
 public:
  explicit ModuleProgram(MainLoop& loop);
  ModuleProgram(const ModuleProgram&) = delete;
  ModuleProgram& operator=(const ModuleProgram&) = delete;

  // Opens the program's window on the bus. Throws MessageBusError or
  // std::system_error when it cannot be opened.
  void Open();
  // The handle to give VelmoCli: the window's.
  int64_t AppHandle() const { return window_.Handle(); }

  // Called on the loop when VelmoCli asks the program to quit; by default
  // the request is only remembered (QuitRequested).
  void OnQuit(std::function<void()> handler) { on_quit_ = std::move(handler); }
  bool QuitRequested() const { return quit_requested_; }
  // Called on the loop with the code of every workstation notification.
  void OnNotification(std::function<void(int64_t code)> handler);

  // Logs on through a new "VelmoCli.LogOn" object, giving this program's
  // window, and returns that object. Throws ModuleLogonError with
  // VelmoCli's text when the logon is refused, AutomationError when VelmoCli
  // cannot be reached.
  DispatchPtr LogOn(const ModuleLogon& logon);

  // Serves the loop until VelmoCli asks the program to quit or `done` holds.
  void RunUntilQuit(const std::function<bool()>& done = nullptr);

 private:
  MainLoop& loop_;
  AppWindow window_;
  std::function<void()> on_quit_;
  bool quit_requested_ = false;
  MessageBus::SubscriptionId notifications_ = 0;
};

}  // namespace orvex
