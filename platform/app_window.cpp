#include "platform/app_window.h"

#include <unistd.h>

#include <fstream>
#include <limits>

namespace orvex {

std::string AppWindowEndpoint(int64_t handle) {
  if (handle <= 0 || handle > std::numeric_limits<pid_t>::max()) return "";
  return "app-" + std::to_string(handle);
}

int64_t OwnAppWindowHandle() { return getpid(); }

std::string AppWindowTitle(int64_t handle) {
  if (AppWindowEndpoint(handle).empty()) return "";
  std::ifstream comm("/proc/" + std::to_string(handle) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool PostQuitToWindow(MessageBus& bus, int64_t handle) {
  const std::string endpoint = AppWindowEndpoint(handle);
  return !endpoint.empty() && bus.Post(endpoint, kQuitMessage, 0, 0);
}

AppWindow::AppWindow(MainLoop& loop) : bus_(loop) {}

void AppWindow::Open() { bus_.Open(AppWindowEndpoint(Handle())); }

void AppWindow::OnQuit(std::function<void()> handler) {
  if (quit_subscription_ != 0) bus_.Unsubscribe(quit_subscription_);
  quit_subscription_ = 0;
  if (!handler) return;
  quit_subscription_ = bus_.Subscribe(kQuitMessage, [handler = std::move(handler)](const BusMessage&) { handler(); });
}

}  // namespace orvex
