// The service host: the real OvSysInfo program on a free loopback port in a
// state root of the test's own, reached through the protocol client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/service/OvSysInfoService.h"
#include "sysinfo/service/Svr_SysInfo.h"
#include "sysinfo/service/service_install.h"
#include "sysinfo/service/security_audit.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/wait.h"
#include "tests/sysinfo/service/store_fixture.h"

extern char** environ;

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Bounds every wait for the service; reaching it fails the test, it is
// never what a test measures.
constexpr auto kPatience = 30s;

// A socket that stands in for systemd's notification socket: a path, or a
// name in the abstract namespace ("@...").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& name() const { return name_; }

  // The next datagram; empty when none came in time.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, std::chrono::milliseconds(kPatience).count()) != 1) return "";
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The OvSysInfo program running in the foreground, as systemd runs it.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& notify_name, const std::filesystem::path& output)
      : notify_(notify_name) {
    std::vector<std::string> env_strings = {"NOTIFY_SOCKET=" + notify_name};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env_strings.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = BinPath("OvSysInfo");
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
  }
  ~ServiceProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The next notification sent to systemd.
  std::string Notification() { return notify_.Next(); }
  void Signal(int signal) { kill(pid_, signal); }
  // Waits for the program to end: its exit status, or 128 + signal.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  NotifySocket notify_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs `call` in a child process as `uid` (with `gid` and no other group)
// and returns what it returned, or "excepción: " + the message of what it
// threw.
std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& call) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      out = "no fue posible cambiar de usuario";
    } else {
      try {
        out = call();
      } catch (const std::exception& e) {
        out = "excepción: "s + e.what();
      }
    }
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// The same as the user "nobody".
std::string AsNobody(const std::function<std::string()>& call) {
  passwd* nobody = getpwnam("nobody");
  if (!nobody) return "no existe el usuario nobody";
  return AsUser(nobody->pw_uid, nobody->pw_gid, call);
}

std::string Text(const std::vector<Value>& answer) { return std::get<std::string>(answer.at(0)); }
std::string Bool(const std::vector<Value>& answer) {
  return std::get<bool>(answer.at(0)) ? "true" : "false";
}

// Lines of `log` whose type code is `code` and whose text ends with `text`.
int CountEntries(const std::string& log, const std::string& code, const std::string& text) {
  int count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("| " + code + " |") != std::string::npos && line.ends_with(text)) ++count;
  }
  return count;
}

class ServiceHostTest : public StoreTest {
 protected:
  ServiceHostTest() {
    port_ = test::FreeLoopbackPort();
    WriteFile(DataFolder() + "Services.Ini", "[SysInfoService]\nPort=" + std::to_string(port_) + "\n");
    // Every entry type goes to the text file.
    std::string config = LogIniDefaultConfig(DataFolder() + "Logs/");
    WriteFile(DataFolder() + "Log.Ini",
              ReplaceAll(config, "Archivo_Texto_Nivel=1\n", "Archivo_Texto_Nivel=4095\n"));
    chmod((DataFolder() + "Services.Ini").c_str(), 0644);
    chmod((DataFolder() + "Log.Ini").c_str(), 0644);
    ResetLogFileForTests();
    client_ = ClientOptionsFrom(DefaultSysInfoSettings());
    client_.port = port_;
    InstallPlatform1001(TOvApplication::GetTerminalName());
    InstallOther1002();
  }
  ~ServiceHostTest() override { ResetLogFileForTests(); }

  // Starts the program and waits until it tells systemd it is ready.
  std::unique_ptr<ServiceProcess> StartService(std::string notify = "") {
    if (notify.empty()) notify = "@orvex-host-test-" + std::to_string(getpid()) + "-" + std::to_string(++starts_);
    auto service = std::make_unique<ServiceProcess>(notify, root_ / "service.out");
    EXPECT_EQ(service->Notification(), "READY=1") << ReadFile(root_ / "service.out");
    return service;
  }
  // Stops it with `signal` and checks that it said so and ended well.
  void StopService(ServiceProcess& service, int signal = SIGTERM) {
    service.Signal(signal);
    EXPECT_EQ(service.Notification(), "STOPPING=1");
    EXPECT_EQ(service.Wait(), 0) << ReadFile(root_ / "service.out");
  }

  std::vector<Value> Call(std::string_view operation, std::vector<Value> in,
                          std::string_view service = kSvrSysInfo) {
    return CallSysInfo(client_, service, operation, std::move(in));
  }

  // The state file's word, as clients read it (trimmed).
  std::string StateFile() const { return Trim(ReadFile(ServiceStateFile())); }
  bool StateFileLocked() const {
    int fd = open(ServiceStateFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return locked;
  }
  // Waits until the state file says `word`.
  bool WaitForState(const std::string& word) const {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (StateFile() != word) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::string ServiceLog() const { return ReadFile(DataFolder() + "Logs/OvSysInfo.log"); }

  uint16_t port_ = 0;
  int starts_ = 0;
  SysInfoClientOptions client_;
};

// ------------------------------------------------------------ life cycle

TEST_F(ServiceHostTest, StartsAnswersAndStopsOnTermAndInt) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto service = StartService();
    EXPECT_EQ(StateFile(), "running");
    EXPECT_TRUE(StateFileLocked());

    EXPECT_EQ(Text(Call("GetServers", {int32_t{2}})), "1001\r\n1002\r\n");
    EXPECT_EQ(Text(Call("GetClients", {int32_t{0}})), "1001\r\n");
    EXPECT_THAT(Text(Call("GetClient", {"1001"s, ""s, int32_t{0}})),
                ::testing::HasSubstr("HLNumber=1001\r\n"));

    StopService(*service, signal);
    EXPECT_EQ(StateFile(), "stopped");
    EXPECT_FALSE(StateFileLocked());
  }
  const std::string log = ServiceLog();
  EXPECT_EQ(CountEntries(log, "E_APLC", "TOvSysInfoService.ServiceStart"), 2) << log;
  EXPECT_EQ(CountEntries(log, "T_AUDI", "TOvSysInfoService.ServiceStart TCPServer activado."), 2);
  EXPECT_EQ(CountEntries(log, "S_APLC", "TOvSysInfoService.ServiceStart"), 2);
  EXPECT_EQ(CountEntries(log, "E_APLC", "TOvSysInfoService.ServiceStop"), 2);
  EXPECT_EQ(CountEntries(log, "S_APLC", "TOvSysInfoService.ServiceStop"), 2);
  for (const char* operation : {"GetServers", "GetClients", "GetClient"}) {
    EXPECT_EQ(CountEntries(log, "INICIO", "TSvr_SysInfo."s + operation), 2) << operation;
    EXPECT_EQ(CountEntries(log, "SALIDA", "TSvr_SysInfo."s + operation), 2) << operation;
  }
  EXPECT_THAT(log, ::testing::HasSubstr("TSvr_SysInfo.GetClients Result : 1001\r\n"));
}

TEST_F(ServiceHostTest, EveryOperationAnswersWithTheStore) {
  auto service = StartService();
  EXPECT_EQ(Text(Call("GetServer", {"9999"s, int32_t{0}})),
            "SysInfoException=No existe información para la llave 9999\r\n");
  EXPECT_THAT(Text(Call("GetServer", {"1001"s, int32_t{7}})), ::testing::HasSubstr("HlNumber=1001\r\n"));
  EXPECT_THAT(Text(Call("GetPlatformServer", {})), ::testing::HasSubstr("SocketPort=2006\r\n"));
  EXPECT_THAT(Text(Call("GetPlatformClient", {})), ::testing::HasSubstr("CommonFilesOrvexClient="));
  EXPECT_EQ(Bool(Call("SetPlatformClient", {"CommonFilesOrvexClient=/x/<S>\r\n"s})), "true");

  std::vector<Value> execute = Call("Execute", {u"CopyFile"s, u"Origen=a"s});
  EXPECT_EQ(std::get<std::u16string>(execute.at(0)),
            u"SysInfoException=Nombre de proceso lógico  CopyFile no reconocido\r\n");
  EXPECT_EQ(std::get<std::u16string>(execute.at(1)), u"");

  EXPECT_EQ(Call("GetServices", {}, kSvcSysAdmin), (std::vector<Value>{false, ServiceList{}}));
  EXPECT_EQ(Call("ServicesInterrupted", {}, kSvcSysAdmin), (std::vector<Value>{false}));
  EXPECT_TRUE(Call("InterruptServices", {}, kSvcSysAdmin).empty());
  EXPECT_TRUE(Call("ReleaseServices", {}, kSvcSysAdmin).empty());
  // An unknown key in a Set operation is the store's error, sent as one.
  EXPECT_THROW(Call("SetServer", {"9999"s, ""s, "A=1\r\n"s}), SysInfoError);
  StopService(*service);

  const std::string log = ServiceLog();
  EXPECT_EQ(CountEntries(log, "SALIDA", "TSvr_SysInfo.SetServer"), 1) << "ended also on error";
  EXPECT_THAT(log, ::testing::HasSubstr("TSvc_SysAdmin.InterruptServices llamada administrativa del usuario uid 0 (root)"));
}

TEST_F(ServiceHostTest, PauseClosesThePortAndContinueOpensIt) {
  auto service = StartService((root_ / "notify.sock").string());
  service->Signal(SIGUSR1);
  ASSERT_TRUE(WaitForState("paused"));
  EXPECT_TRUE(StateFileLocked());
  EXPECT_THROW(Call("GetServers", {int32_t{2}}), ChannelError);

  service->Signal(SIGUSR2);
  ASSERT_TRUE(WaitForState("running"));
  EXPECT_EQ(Text(Call("GetServers", {int32_t{2}})), "1001\r\n1002\r\n");
  StopService(*service);
  EXPECT_THAT(ServiceLog(), ::testing::HasSubstr("TOvSysInfoService.ServicePause TCPServer desactivado."));
  EXPECT_THAT(ServiceLog(), ::testing::HasSubstr("TOvSysInfoService.ServiceContinue TCPServer activado."));
}

TEST_F(ServiceHostTest, PortHeldByAnotherSocketIsLoggedAndTheServiceStaysUp) {
  Socket holder = ListenTcp("127.0.0.1", port_);
  auto service = StartService();
  EXPECT_EQ(StateFile(), "running");
  EXPECT_TRUE(StateFileLocked());
  EXPECT_THAT(ServiceLog(), ::testing::HasSubstr(
                                "TOvSysInfoService.ServiceStart error al activar el TCPServer en el puerto " +
                                std::to_string(port_) + ".(Excepción: "));
  StopService(*service);
}

TEST_F(ServiceHostTest, KilledServiceLeavesAStateFileThatIsNotLocked) {
  auto service = StartService();
  service->Signal(SIGKILL);
  EXPECT_EQ(service->Wait(), 128 + SIGKILL);
  EXPECT_EQ(StateFile(), "running");
  EXPECT_FALSE(StateFileLocked()) << "so clients read stopped";
}

TEST_F(ServiceHostTest, SecondInstanceIsRefused) {
  auto service = StartService();
  RunResult second = test::Run({BinPath("OvSysInfo")});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, ::testing::HasSubstr("El servicio OvSysInfoService ya está en ejecución"));
  EXPECT_EQ(StateFile(), "running");
  StopService(*service);
}

TEST_F(ServiceHostTest, CreatesTrustedFilesAndIgnoresOnesOthersCanWrite) {
  const std::string platform_ini = DataFolder() + "Platform.Ini";
  std::filesystem::remove(platform_ini);
  StopService(*StartService());
  struct stat st {};
  ASSERT_EQ(stat(platform_ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(std::filesystem::exists(SecretKeyFile()));

  chmod(platform_ini.c_str(), 0666);
  StopService(*StartService());
  EXPECT_THAT(ServiceLog(), ::testing::HasSubstr("TOvSysInfoService.ServiceStart se ignora el archivo " +
                                                 platform_ini +
                                                 ": pertenece a otro usuario u otros pueden escribirlo."));
}

// What a user may leave in Platform.Ini's place in the shared folder: a link,
// a pipe (never waited on) or a file of their own. Each is logged as ignored
// and left as it is.
TEST_F(ServiceHostTest, IgnoresLinksPipesAndOtherUsersFilesAtStart) {
  const std::string platform_ini = DataFolder() + "Platform.Ini";
  const std::string target = (root_ / "elsewhere.ini").string();
  WriteFile(target, "[PlatformServer]\n");
  chmod(target.c_str(), 0644);
  const std::string ignored = "TOvSysInfoService.ServiceStart se ignora el archivo " + platform_ini +
                              ": pertenece a otro usuario u otros pueden escribirlo.";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::filesystem::file_type left;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(target, platform_ini); },
       std::filesystem::file_type::symlink},
      {"pipe", [&] { ASSERT_EQ(mkfifo(platform_ini.c_str(), 0644), 0); },
       std::filesystem::file_type::fifo},
      {"another user's file",
       [&] {
         WriteFile(platform_ini, "[PlatformServer]\n");
         chmod(platform_ini.c_str(), 0644);
         ASSERT_EQ(chown(platform_ini.c_str(), 65534, 65534), 0);
       },
       std::filesystem::file_type::regular},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(platform_ini);
    c.make();
    StopService(*StartService());
    const std::string log = ServiceLog();
    size_t found = 0;
    for (size_t at = log.find(ignored); at != std::string::npos; at = log.find(ignored, at + 1)) ++found;
    EXPECT_EQ(found, ++expected);
    EXPECT_EQ(std::filesystem::symlink_status(platform_ini).type(), c.left);
  }
  EXPECT_EQ(ReadFile(target), "[PlatformServer]\n");
}

// ------------------------------------------------------------- lock A

TEST_F(ServiceHostTest, ConcurrentGetServerCallsBothComplete) {
  auto service = StartService();
  auto call = [this] { return Text(Call("GetServer", {"1001"s, int32_t{0}})); };
  std::future<std::string> first = std::async(std::launch::async, call);
  std::future<std::string> second = std::async(std::launch::async, call);
  const std::string a = first.get();
  const std::string b = second.get();
  EXPECT_THAT(a, ::testing::HasSubstr("HlNumber=1001\r\n"));
  EXPECT_THAT(a, ::testing::HasSubstr("SystemMode=1\r\n"));
  EXPECT_EQ(a, b);
  StopService(*service);
  EXPECT_EQ(CountEntries(ServiceLog(), "INICIO", "TSvr_SysInfo.GetServer"), 2);
  EXPECT_EQ(CountEntries(ServiceLog(), "SALIDA", "TSvr_SysInfo.GetServer"), 2);
}

// In the test's own process: while lock A is held, calls write their start
// entry and wait; none ends before the lock is free.
TEST_F(ServiceHostTest, CallsWaitForLockA) {
  const std::string log_file = DataFolder() + "Logs/" + ProgramName() + ".log";
  const SysInfoAccess access = SysInfoAccess::ForThisProcess("orvex");
  std::unique_lock<std::mutex> lock_a(TSvr_SysInfo::LockA());
  auto call = [&] { return TSvr_SysInfo(access, 0).GetServer("1001", 0); };
  std::future<std::string> first = std::async(std::launch::async, call);
  std::future<std::string> second = std::async(std::launch::async, call);
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (CountEntries(ReadFile(log_file), "INICIO", "TSvr_SysInfo.GetServer") < 2 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountEntries(ReadFile(log_file), "INICIO", "TSvr_SysInfo.GetServer"), 2);
  EXPECT_EQ(CountEntries(ReadFile(log_file), "SALIDA", "TSvr_SysInfo.GetServer"), 0);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  lock_a.unlock();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(CountEntries(ReadFile(log_file), "SALIDA", "TSvr_SysInfo.GetServer"), 2);
}

// ---------------------------------------------------------- who may call

TEST(AccessRulesTest, ClientOwnInput) {
  struct Case {
    std::string input;
    bool own;
  } cases[] = {
      {"DataCompName=SRV2<S>\r\n", true},
      {"datacompname=SRV2\r\nDataConnType=<N>2\r\nSystemVersion=5.2\r\nUpdateExpress=<B>True\r\n", true},
      {"ExpOption0=COM_Classname=Exp.Pdf\r\nmyexpoption=x\r\n", true},
      {"", true},
      {"Description=otra\r\n", false},
      {"DataCompName=SRV2\r\nDescription=otra\r\n", false},
      {" DataCompName=SRV2\r\n", false},  // the store would write a value named " DataCompName"
      {"DataCompNameX=1\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsClientOwnInput(c.input), c.own) << c.input;
}

TEST(AccessRulesTest, CallersUserName) {
  ScopedEnv domain("ORVEX_DOMAIN", "HOST");  // the machine's domain
  struct Case {
    std::string user;
    bool own;
  } cases[] = {
      {"nobody", true}, {"NOBODY", true}, {"HOST\\Nobody", true}, {"host\\nobody", true},
      {"OTRO\\nobody", false}, {"ATK2\\nobody", false},
      {"", false},      {"root", false},  {"HOST\\root", false},  {"A\\B\\nobody", false},
      {"nobody\\", false},
  };
  const uid_t nobody = UidOfLogin("nobody").value();
  for (const Case& c : cases) EXPECT_EQ(IsCallersUserName(c.user, nobody), c.own) << c.user;
}

TEST(AccessRulesTest, DictionaryPasswordRemoved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"DictionaryCnxnStr=Provider=SQLOLEDB.1;Initial Catalog=dic;User ID=sa;Password=s3;Data Source= srv;\r\n",
       "DictionaryCnxnStr=Provider=SQLOLEDB.1;Initial Catalog=dic;User ID=sa;Data Source= srv;\r\n"},
      {"DictionaryCnxnStr=User ID=sa;Password=\"a;b\"\"c\";Data Source= srv;\r\n",
       "DictionaryCnxnStr=User ID=sa;Data Source= srv;\r\n"},
      {"dictionarycnxnstr=PWD=x;Data Source= srv;\r\n", "dictionarycnxnstr=Data Source= srv;\r\n"},
      {"DictionaryCnxnStr=\r\n", "DictionaryCnxnStr=\r\n"},
      {"SysInfoException=Error en GetServer\r\n", "SysInfoException=Error en GetServer\r\n"},
      {"Otro=Password=x;\r\n", "Otro=Password=x;\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutDictionaryPassword(c.in), c.out) << c.in;
}

TEST(AccessRulesTest, Administrators) {
  SysInfoAccess access{"un-grupo-que-no-existe", 4242};
  EXPECT_TRUE(access.IsAdministrator(0));
  EXPECT_TRUE(access.IsAdministrator(4242));
  EXPECT_FALSE(access.IsAdministrator(UidOfLogin("nobody").value()));
  EXPECT_EQ(AccessDeniedText("SetServer"), "SysInfoException=Acceso denegado (TSvr_SysInfo.SetServer)\r\n");
}

TEST_F(ServiceHostTest, CallerRightsThroughTheRealService) {
  std::string hex = CipherForInstallation("1001", "s3creto");
  std::string bytes;
  ASSERT_TRUE(HexDecode(hex, bytes));
  Velmo("1001", "ConnectionStream", RegValue::Binary(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  auto service = StartService();
  const SysInfoClientOptions client = client_;
  auto as_nobody = [&](std::string_view operation, std::vector<Value> in,
                       std::string_view svc = kSvrSysInfo) {
    return AsNobody([&] {
      std::vector<Value> out = CallSysInfo(client, svc, operation, in);
      if (out.empty()) return "nada"s;
      return std::holds_alternative<bool>(out[0]) ? Bool(out) : Text(out);
    });
  };
  const std::string host = TOvApplication::GetTerminalName();

  struct Case {
    std::string_view operation;
    std::vector<Value> in;
    std::string answer;
  } cases[] = {
      {"GetServers", {int32_t{2}}, "1001\r\n1002\r\n"},
      {"SetServer", {"1001"s, ""s, "Description=otra\r\n"s}, "false"},
      {"SetPlatformServer", {"SocketPort=1\r\n"s}, "false"},
      {"SetPlatformClient", {"X=1\r\n"s}, "false"},
      {"SetClient", {"1001"s, ""s, "Description=otra\r\n"s}, "false"},
      {"SetClient", {"1001"s, ""s, "DataCompName=SRV9\r\nDescription=otra\r\n"s}, "false"},
      {"SetClient", {"1001"s, ""s, "DataCompName=SRV2<S>\r\n"s}, "true"},
      {"SetClientCurrentUser", {"1001"s, host + "\\NOBODY"s, "MenuEx=propio\r\n"s}, "true"},
      {"SetClientCurrentUser", {"1001"s, "root"s, "MenuEx=ajeno\r\n"s}, "false"},
      {"SetClientCurrentUser", {"1001"s, ""s, "MenuEx=ajeno\r\n"s}, "false"},
      {"GetClient", {"1001"s, "root"s, int32_t{3}},
       "SysInfoException=Acceso denegado (TSvr_SysInfo.GetClient)\r\n"},
      {"GetServer", {"1001"s, int32_t{2}},
       "DictionaryCnxnStr=Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=dic;"
       "User ID=sa;Data Source= " + Root() + "/dict.db;\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_nobody(c.operation, c.in), c.answer) << c.operation << " " << ::testing::PrintToString(c.in);
  }
  EXPECT_THAT(as_nobody("GetClient", {"1001"s, host + "\\NOBODY", int32_t{3}}),
              ::testing::HasSubstr("MenuEx=propio\r\n"));
  EXPECT_THAT(as_nobody("GetClient", {"1001"s, ""s, int32_t{2}}),
              ::testing::Not(::testing::HasSubstr("s3creto")));
  EXPECT_EQ(as_nobody("InterruptServices", {}, kSvcSysAdmin), "nada");

  // What nobody could not do, root may; the password goes to root.
  EXPECT_THAT(Text(Call("GetServer", {"1001"s, int32_t{2}})), ::testing::HasSubstr("Password=s3creto;"));
  EXPECT_EQ(Bool(Call("SetClient", {"1001"s, ""s, "Description=de root\r\n"s})), "true");
  StopService(*service);

  // A user's DataCompName is refused (the rest of such a call applies).
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "DataCompName"), S("SRV1"));
  EXPECT_EQ(Read(kDravoTree + "1001", "Description"), S("de root"));
  const std::string log = ServiceLog();
  const std::string nobody = "uid " + std::to_string(UidOfLogin("nobody").value()) + " (nobody)";
  // The supervision thread's start entry stays open while the service runs,
  // so the entries of the calls may carry indentation after the type code.
  const auto audit = [](const std::string& text) {
    std::string pattern = "T_AUDI \\| +";
    for (char c : text) {
      if (std::string_view(".()|[]*+?^$\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    return ::testing::ContainsRegex(pattern);
  };
  for (const char* operation : {"SetServer", "SetPlatformServer", "SetClient", "SetClientCurrentUser", "GetClient"}) {
    EXPECT_THAT(log, audit("TSvr_SysInfo."s + operation + " Acceso denegado al usuario " + nobody));
  }
  EXPECT_THAT(log, audit("TSvc_SysAdmin.InterruptServices Acceso denegado al usuario " + nobody));
  EXPECT_THAT(log, audit("TSvr_SysInfo.SetClient llamada administrativa del usuario uid 0 (root)"));
}

// ------------------------------------------------- users against the service

// Calls of throw-away users against the real service.
class ServiceUsersTest : public ServiceHostTest {
 protected:
  ServiceUsersTest() {
    // Other users must reach the data folder through the test's root.
    chmod(root_.path().c_str(), 0755);
    chmod((Root() + "/var").c_str(), 0755);
    chmod((Root() + "/var/lib").c_str(), 0755);
    chmod(DataFolder().c_str(), 01777);
  }

  // What `user` gets from `operation`: "true"/"false", the text, or "nada".
  std::string As(const ThrowawayUser& user, std::string_view operation, std::vector<Value> in,
                 std::string_view service = kSvrSysInfo) {
    const SysInfoClientOptions client = client_;
    return AsUser(user.uid(), user.gid(), [&] {
      std::vector<Value> out = CallSysInfo(client, service, operation, in);
      if (out.empty()) return "nada"s;
      return std::holds_alternative<bool>(out[0]) ? Bool(out) : Text(out);
    });
  }
};

// The gateway sends the bare login: it names Usuarios/<LOGIN>, which is the
// caller's own 0700 folder and file; a name of another domain is refused. An
// administrator acting for her writes as her.
TEST_F(ServiceUsersTest, UserSettingsByBareNameAndMachineDomainOnly) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser ana("ana");
  ASSERT_TRUE(ana.ok());
  const std::string name = ToUpper(ana.login());
  const std::string machine = TOvApplication::GetCurrentUserName().substr(
      0, TOvApplication::GetCurrentUserName().find('\\'));
  auto service = StartService();
  EXPECT_EQ(As(ana, "SetClientCurrentUser", {"1001"s, name, "MenuEx=propio\r\n"s}), "true");
  EXPECT_EQ(As(ana, "SetClientCurrentUser", {"1001"s, "ATK2\\" + name, "MenuEx=x\r\n"s}), "false");
  EXPECT_EQ(As(ana, "GetClient", {"1001"s, "ATK2\\" + name, int32_t{3}}),
            "SysInfoException=Acceso denegado (TSvr_SysInfo.GetClient)\r\n");
  EXPECT_EQ(As(ana, "SetClientCurrentUser", {"1001"s, machine + "\\" + name, "MenuEx=d\r\n"s}),
            "true");
  EXPECT_THAT(As(ana, "GetClient", {"1001"s, name, int32_t{3}}),
              ::testing::HasSubstr("MenuEx=propio\r\n"));
  EXPECT_EQ(Bool(Call("SetClientCurrentUser", {"1001"s, name, "IconSize=2\r\n"s})), "true");
  StopService(*service);

  const std::string folder = DataFolder() + "1001/Usuarios/" + name;
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ana.uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((folder + "/CurrentUser.Ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ana.uid()) << "root's call for her wrote as her";
  EXPECT_EQ(ReadFile(folder + "/CurrentUser.Ini"), "[1001]\nMenuEx=propio\nIconSize=2\n");
  EXPECT_FALSE(std::filesystem::exists(DataFolder() + "1001/Usuarios/ATK2"));
}

// What a user may change of the machine-wide client record: not the
// application server ("DataCompName", refused alone and logged), a
// connection type only 0 to 2, and a bounded number of short export options.
TEST_F(ServiceUsersTest, MachineWideClientValuesAUserMaySet) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser bea("bea");
  ASSERT_TRUE(bea.ok());
  VelmoClient("1001", "DataConnType", N(2));
  WriteFile(DataFolder() + "Services.Ini", "[SysInfoService]\nPort=" + std::to_string(port_) +
                                               "\nMaxExportOptions=2\n");
  auto service = StartService();
  struct Case {
    std::string input, answer;
  } cases[] = {
      {"DataCompName=SRV9<S>\r\nDataConnType=<N>1\r\n", "true"},
      {"DataConnType=<N>7\r\n", "false"},
      {"DataConnType=-1\r\n", "false"},
      {"ExpOption0=COM_Classname=Exp.Uno\r\nExpOption1=COM_Classname=Exp.Dos\r\n"
       "ExpOption2=COM_Classname=Exp.Tres\r\n", "true"},
      {"ExpOption3=COM_Classname=" + std::string(300, 'x') + "\r\n", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(As(bea, "SetClient", {"1001"s, ""s, c.input}), c.answer) << c.input;
  }
  // The first two stay (in the registry's order of their keys).
  EXPECT_EQ(Text(Call("GetClient", {"1001"s, ""s, int32_t{4}})),
            "ExpOption0=COM_Classname=Exp.Dos\r\nExpOption1=COM_Classname=Exp.Uno\r\n");
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "DataCompName"), S("SRV1"));
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "DataConnType"), N(1));
  // An administrator's DataCompName is written.
  EXPECT_EQ(Bool(Call("SetClient", {"1001"s, ""s, "DataCompName=SRV8\r\n"s})), "true");
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "DataCompName"), S("SRV8"));
  StopService(*service);
  const std::string log = ServiceLog();
  using ::testing::HasSubstr;
  EXPECT_THAT(log, HasSubstr("TSvr_SysInfo.SetClient DataCompName Acceso denegado al usuario " +
                             CallerText(bea.uid())));
  EXPECT_THAT(log, HasSubstr("TSvr_SysInfo.SetClient DataCompName llamada administrativa "
                             "del usuario uid 0 (root)"));
  EXPECT_THAT(log, HasSubstr("TOvSysInfo.SetClient DataConnType no válido: se admite 0, 1 o 2"));
  EXPECT_THAT(log, ::testing::HasSubstr("Se alcanzó el máximo de 2 opciones de exportación"));
}

// A log daemon's socket of the test's own: the records the service sends.
class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
  }
  ~SyslogSocket() { close(fd_); }
  // Every record that came, waiting up to a second for the first.
  std::vector<std::string> Records() {
    std::vector<std::string> records;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, records.empty() ? 1000 : 0) == 1) {
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      records.emplace_back(buf, static_cast<size_t>(n));
    }
    return records;
  }

 private:
  int fd_ = -1;
};

// Administrative calls and refusals reach syslog (LOG_AUTHPRIV, ident
// OvSysInfo) with the operation, uid and login even when Log.Ini keeps the
// audit entries out of the log file.
TEST_F(ServiceUsersTest, AuditTrailGoesToSyslogWhateverLogIniSays) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser bea("bea");
  ASSERT_TRUE(bea.ok());
  WriteFile(DataFolder() + "Log.Ini", LogIniDefaultConfig(DataFolder() + "Logs/"));
  const std::string socket_path = (root_ / "log.sock").string();
  SyslogSocket syslog_socket(socket_path);
  ScopedEnv log_socket("ORVEX_SYSLOG_SOCKET", socket_path);
  auto service = StartService();
  EXPECT_EQ(As(bea, "SetServer", {"1001"s, ""s, "Description=otra\r\n"s}), "false");
  EXPECT_EQ(As(bea, "SetClient", {"1001"s, ""s, "DataCompName=SRV9\r\n"s}), "true");
  EXPECT_EQ(As(bea, "InterruptServices", {}, kSvcSysAdmin), "nada");
  EXPECT_EQ(Bool(Call("SetServer", {"1001"s, ""s, "Description=de root\r\n"s})), "true");
  std::vector<std::string> records;
  ASSERT_TRUE(Eventually([&] {
    for (std::string& r : syslog_socket.Records()) records.push_back(std::move(r));
    return records.size() >= 4;
  }));
  StopService(*service);

  const std::string refused = " Acceso denegado al usuario " + CallerText(bea.uid());
  const std::vector<std::string> expected = {
      "<84>: TSvr_SysInfo.SetServer" + refused,
      "<84>: TSvr_SysInfo.SetClient DataCompName" + refused,
      "<84>: TSvc_SysAdmin.InterruptServices" + refused,
      "<85>: TSvr_SysInfo.SetServer llamada administrativa del usuario uid 0 (root)",
  };
  std::vector<std::string> seen;
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    // "<PRI>Mmm dd hh:mm:ss OvSysInfo[pid]: text"
    const size_t ident = record.find(" OvSysInfo[");
    ASSERT_NE(ident, std::string::npos);
    const size_t text = record.find("]: ", ident);
    ASSERT_NE(text, std::string::npos);
    seen.push_back(record.substr(0, record.find('>') + 1) + record.substr(text + 1));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_THAT(ServiceLog(), ::testing::Not(::testing::HasSubstr("Acceso denegado")))
      << "Log.Ini's default level keeps audit entries out of the file";
}

// ------------------------------------------------------ logical processes

// Execute through the running service, called with the ovsysinfo-call tool
// as an administrator would, and as "nobody".
class ServiceExecuteTest : public ServiceHostTest {
 protected:
  ServiceExecuteTest() {
    // The folders the processes resolve come from the test's root.
    unsetenv("WINDIR");
    unsetenv("CommonProgramFiles");
  }

  // What ovsysinfo-call prints for Execute: the result, or with `output`
  // the output parameters; the status and error output when it failed.
  std::string Tool(const std::string& process, const std::string& input, bool output = false) {
    std::vector<std::string> argv = {BinPath("ovsysinfo-call"), "--port", std::to_string(port_)};
    if (output) argv.insert(argv.end(), {"--out", "OutPutParams"});
    argv.insert(argv.end(), {"Execute", "ProcessLogicalName=" + process, "InputParams=" + input});
    RunResult run = test::Run(argv);
    if (run.status != 0) return "estado " + std::to_string(run.status) + ": " + run.err;
    return run.out;
  }

  // Execute called by "nobody": the result and the output parameters.
  std::string AsNobodyExecute(const std::u16string& process, const std::u16string& input) {
    const SysInfoClientOptions client = client_;
    return AsNobody([&] {
      std::vector<Value> out = CallSysInfo(client, kSvrSysInfo, "Execute", {process, input});
      return Utf16ToUtf8(std::get<std::u16string>(out.at(0))) + "|" +
             Utf16ToUtf8(std::get<std::u16string>(out.at(1)));
    });
  }

  // "FromName", "ToName" and "Move" as the tool's escapes write them.
  static std::string CopyInput(const std::string& from, const std::string& to) {
    return "FromName=" + from + "\\r\\nToName=" + to + "\\r\\nMove=0\\r\\n";
  }
};

TEST_F(ServiceExecuteTest, ProcessNamesAndFolderCodes) {
  auto service = StartService();
  EXPECT_EQ(Tool("copyfile", ""), "SysInfoException=Nombre de proceso lógico  copyfile no reconocido\r\n");
  EXPECT_EQ(Tool("GETPATHFROMSTRINGCODE", "StringCode=winsysdir\\r\\nHLNumber=\\r\\n"), "");
  const std::string path = "Path=" + Root() + "/opt/Orvex/windows/system32\r\n";
  EXPECT_EQ(Tool("GETPATHFROMSTRINGCODE", "StringCode=winsysdir\\r\\nHLNumber=\\r\\n", true), path);
  // Reads are open to every user, and so is asking for a process that does
  // not exist.
  EXPECT_EQ(AsNobodyExecute(u"GETPATHFROMSTRINGCODE", u"StringCode=winsysdir\r\nHLNumber=\r\n"), "|" + path);
  EXPECT_EQ(AsNobodyExecute(u"GetServerLastVersion", u""), "|1001");
  EXPECT_EQ(AsNobodyExecute(u"copyfile", u""),
            "SysInfoException=Nombre de proceso lógico  copyfile no reconocido\r\n|");
  StopService(*service);
  EXPECT_EQ(CountEntries(ServiceLog(), "INICIO", "TSvr_SysInfo.Execute"), 6);
  EXPECT_EQ(CountEntries(ServiceLog(), "SALIDA", "TSvr_SysInfo.Execute"), 6);
}

TEST_F(ServiceExecuteTest, FileProcessesAreForAdministratorsAndStayInTheInstallation) {
  const std::string from = Root() + "/descargas/Comp.dll";
  const std::string inside = Root() + "/opt/Orvex/Cliente/bin/Comp.dll";
  const std::string outside = Root() + "/fuera/Comp.dll";
  WriteFile(from, "nuevo");
  chmod(from.c_str(), 0644);
  auto service = StartService();

  const std::u16string input = Utf8ToUtf16("FromName=" + from + "\r\nToName=" + inside + "\r\nMove=0\r\n");
  const std::string denied = "SysInfoException=Acceso denegado (TSvr_SysInfo.Execute)\r\n|";
  EXPECT_EQ(AsNobodyExecute(u"COPYFILE", input), denied);
  EXPECT_EQ(AsNobodyExecute(u"AUTOCOPYFILE", input), denied);
  EXPECT_EQ(AsNobodyExecute(u"RegisterApp", Utf8ToUtf16(from)), denied);
  EXPECT_FALSE(std::filesystem::exists(inside));

  EXPECT_EQ(Tool("COPYFILE", CopyInput(from, inside)), "");
  EXPECT_EQ(ReadFile(inside), "nuevo");
  EXPECT_EQ(Tool("COPYFILE", CopyInput(from, outside)),
            "SysInfoException=Error en TOvSysInfo.CopyFile, con el detalle : (La ruta " + outside +
                " está fuera de las carpetas de la instalación)\r\n");
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(from));
  StopService(*service);

  const std::string log = ServiceLog();
  const std::string nobody = "uid " + std::to_string(UidOfLogin("nobody").value()) + " (nobody)";
  EXPECT_EQ(CountEntries(log, "T_AUDI", "TSvr_SysInfo.Execute Acceso denegado al usuario " + nobody), 3) << log;
  EXPECT_EQ(CountEntries(log, "T_AUDI", "TSvr_SysInfo.Execute llamada administrativa del usuario uid 0 (root)"), 2);
}

// ------------------------------------------------------ the command line

TEST_F(ServiceHostTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  const std::filesystem::path unit = SystemdUnitPath("OvSysInfoService.service");
  std::filesystem::remove(SecretKeyFile());

  RunResult install = test::Run({BinPath("OvSysInfo"), "/install"});
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "El servicio OvSysInfoService se instaló correctamente.\n");
  // The confinement between the two is service_unit_test's.
  EXPECT_THAT(ReadFile(unit),
              ::testing::StartsWith("[Unit]\n"
                                    "Description=Orvex - Servicio de Información del Sistema\n"
                                    "After=network.target\n"
                                    "\n"
                                    "[Service]\n"
                                    "Type=notify\n"
                                    "ExecStart=" + BinPath("OvSysInfo") + "\n"
                                    "Restart=on-failure\n"
                                    "Environment=ORVEX_ROOT=" + Root() + "\n"));
  EXPECT_THAT(ReadFile(unit), ::testing::EndsWith("\n\n[Install]\nWantedBy=multi-user.target\n"));
  EXPECT_EQ(ReadFile(unit), OvSysInfoUnitText(BinPath("OvSysInfo")));
  EXPECT_EQ(Read("SYSTEM\\CurrentControlSet\\Services\\OvSysInfoService", "Description"),
            RegValue::ExpandString("Permite obtener información de las llaves del sistema"));
  EXPECT_TRUE(std::filesystem::exists(SecretKeyFile()));

  RunResult uninstall = test::Run({BinPath("OvSysInfo"), "-UNINSTALL", "/Silent"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "");
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(hklm_.KeyExists("SYSTEM\\CurrentControlSet\\Services\\OvSysInfoService"));

  RunResult again = test::Run({BinPath("OvSysInfo"), "/uninstall"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error al desinstalar el servicio OvSysInfoService: El servicio OvSysInfoService no está instalado.\n");
}

TEST_F(ServiceHostTest, UnitQuotesAPathWithBlanksAndSpecifiers) {
  EXPECT_THAT(OvSysInfoUnitText("/opt/Mi Orvex/100%/$HOME/OvSysInfo"),
              ::testing::HasSubstr("\nExecStart=\"/opt/Mi Orvex/100%%/$$HOME/OvSysInfo\"\n"));
  EXPECT_THROW(OvSysInfoUnitText("/opt/a\nExecStartPre=/bin/x"), ServiceInstallError);
}

TEST_F(ServiceHostTest, CipherUsageAndBadSwitches) {
  RunResult cipher = test::Run({BinPath("OvSysInfo"), "/CIPHER", "1001", "clave secreta"});
  ASSERT_EQ(cipher.status, 0) << cipher.err;
  ASSERT_TRUE(cipher.out.ends_with("\n"));
  EXPECT_EQ(DecipherForInstallation("1001", cipher.out.substr(0, cipher.out.size() - 1)), "clave secreta");

  RunResult from_input = test::Run({BinPath("OvSysInfo"), "-cipher", "1002"}, "desde la entrada\n");
  ASSERT_EQ(from_input.status, 0) << from_input.err;
  EXPECT_EQ(DecipherForInstallation("1002", from_input.out.substr(0, from_input.out.size() - 1)),
            "desde la entrada");

  RunResult usage = test::Run({BinPath("OvSysInfo"), "/?"});
  EXPECT_EQ(usage.status, 0);
  for (const char* word : {"SIGTERM, SIGINT", "SIGUSR1", "SIGUSR2", "/install [/silent]", "/cipher LLAVE"}) {
    EXPECT_THAT(usage.out, ::testing::HasSubstr(word));
  }

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"/instalar"}, "Opción no reconocida: /instalar\n"},
      {{"/silent"}, "Indique /install o /uninstall.\n"},
      {{"/install", "/uninstall"}, "Indique /install o /uninstall.\n"},
      {{"/cipher"}, "Uso: OvSysInfo /cipher LLAVE [TEXTO]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BinPath("OvSysInfo")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult result = test::Run(argv);
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(SystemdUnitPath("OvSysInfoService.service")));
}

}  // namespace
}  // namespace orvex::test
