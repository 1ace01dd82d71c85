// A program's window as the session server addresses it.
//
// Module programs hand the session server a window handle when they log on,
// and the server later asks that window to quit (an update must replace the
// program's files, the user closes everything). On this desktop a program's
// window handle is its process id, and the window is the program's endpoint
// on the user's message bus, "app-<pid>", where a quit request arrives as
// the bus message "WM_QUIT". A program therefore cannot name another
// program's window without the server noticing: the server compares the
// handle with the process that called it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/main_loop.h"
#include "platform/message_bus.h"

namespace orvex {

inline constexpr std::string_view kQuitMessage = "WM_QUIT";

// The bus endpoint of the window `handle`: "app-<handle>"; empty for a
// handle that names no window (0, negative, or beyond any process id).
std::string AppWindowEndpoint(int64_t handle);

// The handle of the calling program's window.
int64_t OwnAppWindowHandle();

// The title of the window `handle`: the name of the program that owns it
// (its process's command name); empty when that program runs no more.
std::string AppWindowTitle(int64_t handle);

// Asks the window `handle` to quit over `bus` (open). False when the handle
// names no window or no program listens there any more.
bool PostQuitToWindow(MessageBus& bus, int64_t handle);

// The calling program's own window: its endpoint on the bus, where quit
// requests and the bus's broadcasts arrive on `loop`.
class AppWindow {
 public:
  explicit AppWindow(MainLoop& loop);
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Binds the endpoint of OwnAppWindowHandle(). Throws MessageBusError or
  // std::system_error as MessageBus::Open does.
  void Open();
  int64_t Handle() const { return OwnAppWindowHandle(); }
  // Calls `handler` on the loop for every quit request.
  void OnQuit(std::function<void()> handler);
  // The endpoint, for other messages (notifications) the program takes.
  MessageBus& bus() { return bus_; }

 private:
  MessageBus bus_;
  MessageBus::SubscriptionId quit_subscription_ = 0;
};

}  // namespace orvex
