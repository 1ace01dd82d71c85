// The real OvSysInfo run with exactly the capabilities its systemd unit
// keeps (through setpriv), called by a throw-away administrator over TCP: the
// work the service does for a user under that user's identity must still be
// done, so that a capability dropped from the unit cannot silently disable it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/uOvApplication.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/service/service_install.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/wait.h"
#include "tests/sysinfo/service/store_fixture.h"

extern char** environ;

namespace orvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The unit's capabilities as setpriv writes them: "-all,+setuid,+setgid,...".
std::string UnitCapabilities() {
  const std::string unit = OvSysInfoUnitText("/opt/Orvex/OvSysInfo");
  const std::string key = "\nCapabilityBoundingSet=";
  size_t at = unit.find(key);
  if (at == std::string::npos) return "";
  std::istringstream names(unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size()));
  std::string caps = "-all";
  for (std::string name; names >> name;) caps += ",+" + ToLower(name.substr(4));  // "CAP_"
  return caps;
}

// OvSysInfo started by setpriv with the unit's bounding set, no inheritable
// capabilities and no new privileges, as systemd would start it.
class ConfinedService {
 public:
  ConfinedService(const std::string& caps, const fs::path& output) {
    std::vector<std::string> args = {
        kSetpriv, "--bounding-set=" + caps, "--inh-caps=-all", "--no-new-privs",
        "--",     BinPath("OvSysInfo")};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, kSetpriv, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
  }
  ~ConfinedService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
};

class ConfinedServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << "no existe " << kSetpriv << " (paquete util-linux)";
    if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
    admin_ = std::make_unique<ThrowawayUser>("conf");
    ASSERT_TRUE(admin_->ok());
    fs::permissions(root_.path(), fs::perms(0755));
    port_ = FreeLoopbackPort();
    // The user's own group administers this machine.
    const std::string services = DataFolder() + "Services.Ini";
    WriteFile(services, "[SysInfoService]\nPort=" + std::to_string(port_) +
                            "\nAdminGroup=" + admin_->login() + "\n");
    chmod(services.c_str(), 0644);
    Batch([&] {
      Dravo("1001", "Servidor", S("PRESENTE"));
      Dravo("1001", "Cliente", S("PRESENTE"));
      Dravo("1001", "PlataformaServer", S("DRAVO"));
      Dravo("1001", "PlataformaCliente", S("2"));
      Dravo("1001", "SystemDir", S(App()));
    });
    work_ = TOvApplication::GetCommonDataFolder("1001\\Wrk");
    client_ = ClientOptionsFrom(DefaultSysInfoSettings());
    client_.port = port_;
    answers_ = root_ / "respuestas";
    fs::create_directories(answers_);
    fs::permissions(answers_, fs::perms(01777));

    service_ = std::make_unique<ConfinedService>(UnitCapabilities(), root_ / "service.out");
    ASSERT_TRUE(Eventually([&] { return Trim(ReadFile(ServiceStateFile())) == "running"; }))
        << ReadFile(root_ / "service.out");
  }
  void TearDown() override { service_.reset(); }

  std::string App() const { return Root() + "/app1001"; }

  // Makes `call` as the administrator; what it answered, or why it failed.
  std::string AsAdmin(const std::function<std::string(const SysInfoClientOptions&)>& call) {
    const fs::path answer = answers_ / std::to_string(++calls_);
    int status = admin_->RunAs([&] {
      std::string text;
      try {
        text = call(client_);
      } catch (const std::exception& e) {
        text = "excepción: "s + e.what();
      }
      WriteFile(answer, text);
      return 0;
    });
    EXPECT_EQ(status, 0);
    return ReadFile(answer);
  }
  std::string Execute(const std::string& process, const std::string& input) {
    return AsAdmin([&](const SysInfoClientOptions& options) {
      std::vector<Value> out =
          CallSysInfo(options, kSvrSysInfo, "Execute", {Utf8ToUtf16(process), Utf8ToUtf16(input)});
      return Utf16ToUtf8(std::get<std::u16string>(out.at(0)));
    });
  }
  static std::string CopyInput(const std::string& from, const std::string& to,
                               const std::string& move) {
    return "FromName=" + from + "\r\nToName=" + to + "\r\nMove=" + move + "\r\n";
  }

  std::unique_ptr<ThrowawayUser> admin_;
  uint16_t port_ = 0;
  std::string work_;
  SysInfoClientOptions client_;
  fs::path answers_;
  int calls_ = 0;
  std::unique_ptr<ConfinedService> service_;
};

TEST(ConfinedServiceCapabilitiesTest, TheUnitKeepsSixCapabilities) {
  TempRoot root;
  EXPECT_EQ(UnitCapabilities(), "-all,+setuid,+setgid,+chown,+fowner,+dac_read_search,+kill");
}

// An update copy: the administrator's own program is installed as root's
// 0755 and its download removed; a file the administrator cannot read is not
// copied, whatever the service itself could read.
TEST_F(ConfinedServiceTest, CopiesAsTheCallerAndInstallsAsRoot) {
  const std::string download = work_ + "Programa";
  WriteFile(download, "programa");
  ASSERT_EQ(chown(download.c_str(), admin_->uid(), admin_->gid()), 0);
  fs::permissions(download, fs::perms(0777));
  const std::string to = App() + "/bin/Programa";
  EXPECT_EQ(Execute("COPYFILE", CopyInput(download, to, "-1")), "");
  struct stat st {};
  ASSERT_EQ(stat(to.c_str(), &st), 0) << ReadFile(root_ / "service.out");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(to), "programa");
  EXPECT_FALSE(fs::exists(download));

  const std::string secret = Root() + "/privado/clave.dll";
  WriteFile(secret, "secreto");
  fs::permissions(Root() + "/privado", fs::perms(0700));
  EXPECT_EQ(Execute("COPYFILE", CopyInput(secret, App() + "/clave.dll", "0")),
            "SysInfoException=Error en TOvSysInfo.CopyFile, con el detalle : (No se pudo copiar el "
            "archivo " +
                secret + " a " + App() + "/clave.dll)\r\n");
  EXPECT_FALSE(fs::exists(App() + "/clave.dll"));
}

// The user's own settings are kept and read back through the confined service.
TEST_F(ConfinedServiceTest, KeepsTheCallersOwnSettings) {
  const std::string login = admin_->login();
  std::string saved = AsAdmin([&](const SysInfoClientOptions& options) {
    std::vector<Value> out = CallSysInfo(options, kSvrSysInfo, "SetClientCurrentUser",
                                         {"1001"s, login, "Idioma=<S>ES\r\n"s});
    return std::get<bool>(out.at(0)) ? "true"s : "false"s;
  });
  EXPECT_EQ(saved, "true") << ReadFile(root_ / "service.out");
  std::string read = AsAdmin([&](const SysInfoClientOptions& options) {
    return std::get<std::string>(
        CallSysInfo(options, kSvrSysInfo, "GetClient", {"1001"s, login, int32_t{3}}).at(0));
  });
  EXPECT_THAT(read, ::testing::HasSubstr("Idioma=ES\r\n"));
}

}  // namespace
}  // namespace orvex::test
