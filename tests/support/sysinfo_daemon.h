// The real OvSysInfo program of the build, started in the current state root
// on a free loopback port and stopped (killed with its group) when the
// object goes. The data folder's "Services.Ini" is written first with the
// port, no wait between service checks, and the extra lines given.
#pragma once

#include <memory>
#include <string>

#include "platform/spawn.h"

namespace orvex::test {

class SysInfoDaemon {
 public:
  // Writes Services.Ini (root-owned, 0644) and starts the program; waits
  // (boundedly) until clients read the service as running. `extra_settings`
  // are more "name=value\n" lines of [SysInfoService].
  explicit SysInfoDaemon(const std::string& extra_settings = "");
  bool running() const { return running_; }

 private:
  std::unique_ptr<Subprocess> process_;
  bool running_ = false;
};

}  // namespace orvex::test
