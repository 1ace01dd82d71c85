// AutomationTestServer: an automation server program for the local channel
// tests.
//
//   AutomationTestServer /regserver | /unregserver
//       "/regserver" marks OrvexPrueba.Servidor with the check value, so
//       other processes may create it; the hidden OrvexPrueba.Hijo is only
//       ever handed out by MakeChild
//   AutomationTestServer -EMBEDDING        serve until the last object goes
//   AutomationTestServer                   serve until killed
//   AutomationTestServer --set <name>=<ms or count> ... [other switches]
//       changes a channel setting first: block, answer, callback (deadlines
//       in milliseconds), connections (most at once), files (how many more
//       descriptors the process may open than it holds at start)
//   AutomationTestServer --hold <ProgID> <n>
//       a client: creates n objects, prints "listo <server pid>" and keeps
//       them until it is killed
//
// Every start as a server appends its process id to R/started.txt, so a test
// can count how many times the program was started.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "remoting/local_caller.h"
#include "remoting/local_client.h"
#include "remoting/local_server.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/state_root.h"

namespace orvex {
namespace {

constexpr const char* kServerClsid = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}";
constexpr const char* kChildClsid = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E12}";

class TChild : public AutomationObject {
 public:
  std::string ClassName() const override { return "THijo"; }

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        PropertyGet<TChild>("Name", 1, [](TChild&, auto&) { return Variant("hijo"); })};
    return table;
  }
};

class TTestServer : public AutomationObject {
 public:
  std::string ClassName() const override { return "TServidorPrueba"; }

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        // Echo(text, out reply): "ECO <text>", reply = "eco: <text>".
        Method<TTestServer>("Echo", 1,
                            [](TTestServer&, std::vector<Variant>& args) {
                              std::string text = Argument(args, 0).Deref().ToText();
                              Argument(args, 1).DerefMutable() = Variant("eco: " + text);
                              return Variant("ECO " + text);
                            }),
        PropertyGet<TTestServer>("ProcessId", 2,
                                 [](TTestServer&, auto&) { return Variant(static_cast<int32_t>(getpid())); }),
        Method<TTestServer>("MakeChild", 3,
                            [](TTestServer& self, std::vector<Variant>&) {
                              auto child = std::make_shared<TChild>();
                              self.last_child_ = child;
                              return Variant::Dispatch(child);
                            }),
        // IsMine(object): true when it is the very child this object made last.
        Method<TTestServer>("IsMine", 4,
                            [](TTestServer& self, std::vector<Variant>& args) {
                              DispatchPtr object = Argument(args, 0).Deref().ToDispatch();
                              return Variant(object != nullptr && object == self.last_child_.lock());
                            }),
        Method<TTestServer>("Fail", 5,
                            [](TTestServer&, std::vector<Variant>&) -> Variant {
                              throw std::runtime_error("Fallo provocado por la prueba (TST001)");
                            }),
        PropertyGet<TTestServer>("LiveObjects", 6,
                                 [](TTestServer&, auto&) { return Variant(static_cast<int32_t>(LiveObjectCount())); }),
        // CallBack(object, text): calls object.Echo(text, reply) and returns
        // its result and reply joined by " / ".
        Method<TTestServer>("CallBack", 7,
                            [](TTestServer&, std::vector<Variant>& args) {
                              DispatchPtr object = Argument(args, 0).Deref().ToDispatch();
                              Variant reply;
                              Variant result = CallByName(*object, "Echo", DISPATCH_METHOD,
                                                          {Argument(args, 1).Deref(), Variant::ByRef(&reply)});
                              return Variant(result.ToText() + " / " + reply.ToText());
                            }),
        // Create(name): an object of class `name`, created as any client does.
        Method<TTestServer>("Create", 8,
                            [](TTestServer&, std::vector<Variant>& args) {
                              std::string name = Argument(args, 0).Deref().ToText();
                              return Variant::Dispatch(CreateAutomationObject(name));
                            }),
        // Relay(object): calls object.Fail(); its error goes on as it came.
        Method<TTestServer>("Relay", 9,
                            [](TTestServer&, std::vector<Variant>& args) {
                              DispatchPtr object = Argument(args, 0).Deref().ToDispatch();
                              return CallByName(*object, "Fail", DISPATCH_METHOD, {});
                            }),
        // CallerId: the process the channel says made this call (-1: none).
        PropertyGet<TTestServer>("CallerId", 11,
                                 [](TTestServer&, auto&) {
                                   std::optional<LocalCaller> caller = CurrentLocalCaller();
                                   return Variant(static_cast<int32_t>(caller ? caller->pid : -1));
                                 }),
        // Pause(ms): keeps the server busy for that long.
        Method<TTestServer>("Pause", 10,
                            [](TTestServer&, std::vector<Variant>& args) {
                              int ms = Argument(args, 0).Deref().ToInt32();
                              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                              return Variant();
                            }),
    };
    return table;
  }

 private:
  std::weak_ptr<IDispatchObject> last_child_;
};

std::vector<ClassInfo> Classes() {
  return {
      {"OrvexPrueba.Servidor", kServerClsid, "Orvex - Servidor de prueba", false, "",
       [] { return std::make_shared<TTestServer>(); }},
      {"OrvexPrueba.Hijo", kChildClsid, "Orvex - Hijo de prueba", true, "",
       [] { return std::make_shared<TChild>(); }},
  };
}

void NoteStart() {
  std::string line = std::to_string(getpid()) + "\n";
  int fd = open((StateRoot() / "started.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
  close(fd);
}

int Hold(const std::string& prog_id, int count) {
  std::vector<DispatchPtr> held;
  for (int i = 0; i < count; ++i) held.push_back(CreateAutomationObject(prog_id));
  int pid = CallByName(*held.front(), "ProcessId", DISPATCH_PROPERTYGET).ToInt32();
  std::cout << "listo " << pid << std::endl;
  for (;;) pause();
}

// Applies the leading "--set name=value" pairs and returns the rest.
std::vector<std::string> ApplySettings(std::vector<std::string> args) {
  LocalChannelSettings settings = CurrentLocalChannelSettings();
  while (args.size() >= 2 && args[0] == "--set") {
    std::string pair = args[1];
    args.erase(args.begin(), args.begin() + 2);
    size_t eq = pair.find('=');
    if (eq == std::string::npos) throw std::runtime_error("--set sin '=': " + pair);
    std::string name = pair.substr(0, eq);
    long value = std::stol(pair.substr(eq + 1));
    std::chrono::milliseconds ms(value);
    if (name == "block") {
      settings.block_deadline = ms;
    } else if (name == "answer") {
      settings.unread_answer_deadline = ms;
    } else if (name == "callback") {
      settings.call_back_deadline = ms;
    } else if (name == "connections") {
      settings.max_connections = static_cast<size_t>(value);
    } else if (name == "files") {
      // Counted above the descriptors already open, which differ between
      // builds (the sanitizers' runtime holds some of its own).
      rlim_t open_now = static_cast<rlim_t>(std::distance(
          std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
      rlimit limit{open_now + static_cast<rlim_t>(value), open_now + static_cast<rlim_t>(value)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit");
    } else {
      throw std::runtime_error("Ajuste desconocido: " + name);
    }
  }
  SetLocalChannelSettings(settings);
  return args;
}

int Main(std::vector<std::string> args) {
  args = ApplySettings(std::move(args));
  if (args.size() == 3 && args[0] == "--hold") return Hold(args[1], std::stoi(args[2]));
  ServerSwitches switches = ParseServerSwitches(args);
  if (switches.reg_server) {
    RegisterServerClasses(Classes(), OwnProgramPath());
    return 0;
  }
  if (switches.unreg_server) {
    UnregisterServerClasses(Classes());
    return 0;
  }
  NoteStart();
  for (ClassInfo& info : Classes()) ClassRegistry::Instance().Add(info);
  LocalAutomationServer server({"", switches.embedding});
  if (!server.Start()) return 0;
  server.Run();
  return 0;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  try {
    return orvex::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "AutomationTestServer: " << e.what() << "\n";
    return 1;
  }
}
