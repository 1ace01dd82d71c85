// The controller of VelmoCli: one key session per installation key of the
// platform registered on the machine, found at start by a worker thread
// that asks the information service and hands each result to the main loop;
// the key registry the other parts look sessions up in; the private
// messages the other parts post to it, keeping their numbers.
//
// Headless: what the tray and the controller window would show (balloons)
// goes to `ShowBalloon`, which the windowed program replaces; without an
// interactive user nothing is shown.
//
// Thread rule: the program's main loop, except where a function says so.
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/data/uUdpMessenger.h"
#include "client/session/controller_messages.h"
#include "client/session/uKeyInfoLogOn.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"

namespace orvex {

class TfrmLogOn {
 public:
  struct Options {
    bool interactive = false;
    // Called with a balloon's title and text when an interactive user is
    // present.
    std::function<void(const std::string&, const std::string&)> show_balloon;
    // Called when the program must close (message 2732).
    std::function<void()> close_program;
    // The user's message bus, open; none: no registered messages.
    MessageBus* bus = nullptr;
    // Where the UDP messenger listens when an interactive user is present.
    UdpMessengerSettings udp;
    // Started with "ACTUALIZACION": the platform check of the first key
    // runs once the keys are known.
    bool check_platform_at_start = false;
    // How long after its enabling the cleaning timer runs its pass.
    std::chrono::milliseconds cleaning_interval{10000};
  };

  TfrmLogOn(MainLoop& loop, Options options);
  ~TfrmLogOn();
  TfrmLogOn(const TfrmLogOn&) = delete;
  TfrmLogOn& operator=(const TfrmLogOn&) = delete;

  // The creation steps: the key registry and the key discovery.
  void FormCreate();

  // The program's controller while one exists (the logon objects find
  // their key sessions through it); nullptr otherwise.
  static TfrmLogOn* Current();

  // Tells the workstations of key `hl_number` `message` over UDP: a code
  // when it reads as an integer, else the text. Only with an interactive
  // user; failures are logged.
  void Broadcast(const std::string& hl_number, const std::string& message);
  // The same to the workstation `terminal` only.
  void SendMsg(const std::string& hl_number, const std::string& terminal, const std::string& message);

  // Asks the module program whose window is `handle` to quit: a quit
  // message to its window on the bus. False when the program has no window
  // listening, or this controller has no bus.
  bool PostQuit(int64_t handle);

  // The key session's IAdmin for `hl_number`, or nullptr. While discovery
  // runs it waits for it, serving the loop.
  DispatchPtr ExistsKey(const std::string& hl_number);
  std::shared_ptr<TKeyInfoLogOn> KeySession(const std::string& hl_number) const;
  size_t KeyCount() const { return keys_.size(); }

  // One line per key found, "<key>=VELMO" or "<key>=DRAVO", in discovery
  // order.
  const std::vector<std::string>& KeySystems() const { return key_systems_; }
  bool Discovering() const { return discovering_; }
  const std::string& DiscoveryError() const { return error_text_; }
  // Whether the discovery found only one key in all.
  bool SingleKey() const { return single_; }

  // Posts private message `number` to the main loop (any thread).
  void PostMessage(int number);

  // Drops every key session, last first.
  void DropKeySessions();

  // One cleaning pass: a logon whose program runs no more is released (only
  // with an interactive user, else it is logged).
  void Cleanning();

  // The UDP messenger, listening once FormCreate ran with an interactive
  // user; nullptr otherwise.
  TUdpMessenger* Messenger() { return messenger_.get(); }

  // A workstation's notification: re-broadcast on the bus as
  // DRAVO_APP_NOTIFICATION when its key is one of the machine's keys.
  void OnUdpMessageRead(const TUdpMessage& message);

 private:
  struct Key {
    std::string name;
    std::shared_ptr<TKeyInfoLogOn> session;
  };

  void Discover();
  void KeyFound(const std::string& hl_number);
  void DiscoveryFailed(const std::string& text);
  void DiscoveryEnded();
  void HandleMessage(int number);
  void Balloon(const std::string& title, const std::string& text);
  void CloseForUpdate();
  void EnableCleaningTimer();
  void CleaningTimerTick();
  void CloseAppsOfEveryKey();
  void ListenToBus();
  void ListenToWorkstations();
  void BroadcastOnBus(const char* name, uint64_t wparam);
  // Sends `message` over UDP to `terminal`, or to every workstation of the
  // key without one: a code when it reads as one, else the text. Only with
  // an interactive user; a failure is logged as `failure`.
  void Tell(const std::string& hl_number, const std::optional<std::string>& terminal, const std::string& message,
            const std::string& failure);

  MainLoop& loop_;
  Options options_;
  std::vector<Key> keys_;
  std::vector<std::string> key_systems_;
  std::string error_text_;
  bool single_ = false;
  bool discovering_ = false;
  // The "Servidor de Accesos" alert is up (a lost connection was announced).
  bool access_server_alert_ = false;
  std::thread discovery_;
  std::unique_ptr<TUdpMessenger> messenger_;
  std::vector<MessageBus::SubscriptionId> subscriptions_;
  std::optional<MainLoop::Id> cleaning_timer_;  // set while enabled
  // Shared with the discovery thread and every task it posted, so neither
  // touches the controller once it is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Asks the module program whose window is `handle` to quit, through the
// running controller; the request and a failed delivery are logged. False
// when it was not delivered (handle 0, no controller, no window listening).
bool PostQuitToApplication(int64_t handle);

}  // namespace orvex
