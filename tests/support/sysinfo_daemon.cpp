#include "tests/support/sysinfo_daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/state_root.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex::test {
namespace {

// Running as clients read it: the state file is locked by the service and
// says "running".
bool ServiceRuns() {
  int fd = open(ServiceStateFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0;
  char text[16] = {};
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return locked && got > 0 && std::string(text, static_cast<size_t>(got)).rfind("running", 0) == 0;
}

}  // namespace

SysInfoDaemon::SysInfoDaemon(const std::string& extra_settings) {
  const std::filesystem::path ini = StateRoot() / "var/lib/Orvex/Services.Ini";
  WriteFile(ini, "[SysInfoService]\nPort=" + std::to_string(FreeLoopbackPort()) +
                     "\nReattemptsSleep=0\n" + extra_settings);
  chmod(ini.c_str(), 0644);
  SpawnOptions options;
  options.capture_output = false;
  options.env = {{"NOTIFY_SOCKET", ""}};
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{BinPath("OvSysInfo")}, options);
  running_ = Eventually(ServiceRuns);
}

}  // namespace orvex::test
