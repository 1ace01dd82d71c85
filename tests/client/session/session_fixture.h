// What the session tests share: a real X server for an interactive user,
// the application-server double as a program, and the current user's
// automatic-update setting.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex::test {

// A real X server of the test's user, so that programs started with its
// display find an interactive user.
class XServer {
 public:
  XServer() {
    namespace fs = std::filesystem;
    for (int n = 90 + getpid() % 50; n < 200 && display_.empty(); ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      process_ = std::make_unique<Subprocess>(
          std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp"});
      if (Eventually([&] { return fs::exists(socket) || process_->Ended(); }, std::chrono::seconds(20)) &&
          !process_->Ended()) {
        display_ = ":" + std::to_string(n);
      }
    }
  }
  ~XServer() {
    if (process_) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(10));
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Subprocess> process_;
  std::string display_;
};

// The application server double on `port`, until the object goes; `extra`
// are more of its switches (a fixture folder, failures).
class DoubleServer {
 public:
  explicit DoubleServer(uint16_t port, const std::vector<std::string>& extra = {})
      : process_(Arguments(port, extra)) {
    for (int i = 0; i < 600 && process_.out().find('\n') == std::string::npos && !process_.Ended(); ++i) {
      process_.Wait(std::chrono::milliseconds(50));
    }
  }
  ~DoubleServer() {
    process_.Kill(SIGTERM);
    process_.Wait(std::chrono::seconds(30));
  }
  bool listening() const { return process_.out().find("escuchando en") != std::string::npos; }

 private:
  static std::vector<std::string> Arguments(uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{BinPath("ovappserver-double"), "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  Subprocess process_;
};

// Sets the current user's "UpdateAutomatico" of `key` through the running
// service, as the user's own programs do.
inline void SetUpdateAutomatico(const std::string& key, bool on) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance(key);
  client->CUConfig().SetUpdateAutomatico(on);
  TOvSysInfoGateWay::SetClientCurrentUser(*client);
}

}  // namespace orvex::test
