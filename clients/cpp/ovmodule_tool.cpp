#include "clients/cpp/ovmodule_tool.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <istream>
#include <ostream>

#include "clients/cpp/module_program.h"
#include "platform/automation/dispatch_object.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

constexpr const char* kUsage = "Uso: ovmodule <llave> <usuario> <empresa> <módulo> <proceso> [título]\n"
                               "La contraseña se lee de la primera línea de la entrada estándar.\n";

// SIGTERM and SIGINT arrive as a descriptor the loop watches, so ending is
// one more event among VelmoCli's.
class EndSignals {
 public:
  EndSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigprocmask(SIG_BLOCK, &set_, &previous_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~EndSignals() {
    if (fd_ >= 0) close(fd_);
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  int fd() const { return fd_; }

 private:
  sigset_t set_;
  sigset_t previous_;
  int fd_ = -1;
};

// A module or process number: a whole decimal within 32 bits.
bool ReadNumber(const std::string& text, int32_t& value) {
  long long number = 0;
  if (!ParseInt(text, number) || number < INT32_MIN || number > INT32_MAX) return false;
  value = static_cast<int32_t>(number);
  return true;
}

}  // namespace

int RunOvModule(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  ModuleLogon logon;
  if (args.size() < 5 || args.size() > 6 || !ReadNumber(args[3], logon.module_number) ||
      !ReadNumber(args[4], logon.process_number)) {
    err << kUsage;
    return 2;
  }
  logon.hl_number = args[0];
  logon.user_name = args[1];
  logon.company_id = args[2];
  logon.app_title = args.size() == 6 ? args[5] : "ovmodule";
  std::getline(in, logon.password);
  if (!logon.password.empty() && logon.password.back() == '\r') logon.password.pop_back();

  EndSignals signals;
  MainLoop& loop = ThisThreadLoop();
  bool ended = false;
  MainLoop::Id watch = loop.Watch(signals.fd(), MainLoop::kReadable, [&](uint32_t) { ended = true; });
  int status = 0;
  try {
    ModuleProgram program(loop);
    program.Open();
    DispatchPtr session = program.LogOn(logon);
    out << "Sesión iniciada con la ventana " << program.AppHandle() << std::endl;
    program.RunUntilQuit([&] { return ended; });
    if (program.QuitRequested()) out << "VelmoCli pidió cerrar el programa" << std::endl;
    CallByName(*session, "DropInterface", DISPATCH_METHOD);
  } catch (const std::exception& e) {
    err << "ovmodule: " << e.what() << std::endl;
    status = 1;
  }
  loop.Unwatch(watch);
  CloseLocalConnections();
  return status;
}

}  // namespace orvex
