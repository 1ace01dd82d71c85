// The client gateway against a real server on loopback whose handlers are the
// information store's functions, over installations written in the test's
// own registry.
#include "sysinfo/protocol/uOvSysInfoGW.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/uOvApplication.h"
#include "platform/process_env.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_server.h"
#include "sysinfo/protocol/sysinfo_socket.h"
#include "sysinfo/protocol/uCtrlServices.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/sysinfo/service/store_fixture.h"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;

struct RemoteCall {
  std::string operation;
  int data_option = -1;  // GetClient / GetServer only
  std::string sys_info;  // the typed input of the Set operations, the input of Execute
};

std::string Text(const Value& value) { return std::get<std::string>(value); }
int32_t Int(const Value& value) { return std::get<int32_t>(value); }

class GateWayTest : public StoreTest {
 protected:
  GateWayTest() {
    InstallPlatform1001(TOvApplication::GetTerminalName());
    InstallOther1002();
    TOvSysInfoStub::ClearCaches();
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    StartServer();
    HoldState();
  }
  ~GateWayTest() override {
    ReleaseState();
    server_->Stop();
    TOvSysInfoStub::SetReattemptSleeper(nullptr);
  }

  // The service's state file, held as the service holds it.
  void HoldState() {
    std::filesystem::create_directories(ServiceStateFile().parent_path());
    state_fd_ = open(ServiceStateFile().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(state_fd_, 0);
    ASSERT_EQ(flock(state_fd_, LOCK_EX), 0);
    ASSERT_EQ(write(state_fd_, "running", 7), 7);
  }
  void ReleaseState() {
    if (state_fd_ >= 0) close(state_fd_);
    state_fd_ = -1;
  }

  void StartServer() {
    SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
    options.port = 0;
    options.io_timeout = 20000ms;
    server_ = std::make_unique<SysInfoServer>(options);
    On("GetClients", [](const auto& in) -> Value { return TOvSysInfo::GetClients(Int(in[0])); });
    On("GetServers", [](const auto& in) -> Value { return TOvSysInfo::GetServers(Int(in[0])); });
    On("GetClient", [](const auto& in) -> Value {
      return TOvSysInfo::GetClient(Text(in[0]), Text(in[1]), Int(in[2]));
    });
    On("GetServer", [](const auto& in) -> Value { return TOvSysInfo::GetServer(Text(in[0]), Int(in[1])); });
    On("SetClient", [](const auto& in) -> Value {
      return TOvSysInfo::SetClient(Text(in[0]), Text(in[1]), Text(in[2]));
    });
    On("SetClientCurrentUser", [](const auto& in) -> Value {
      return TOvSysInfo::SetClientCurrentUser(Text(in[0]), Text(in[1]), Text(in[2]));
    });
    On("GetPlatformClient", [](const auto&) -> Value { return TOvSysInfo::GetPlatformClient(); });
    server_->Handle(kSvrSysInfo, "Execute", [this](const CallContext&, const std::vector<Value>& in) {
      std::string process = Utf16ToUtf8(std::get<std::u16string>(in[0]));
      std::string input = Utf16ToUtf8(std::get<std::u16string>(in[1]));
      Record({"Execute", -1, input});
      // The logical processes belong to the service; this one stands in for
      // the folder codes.
      if (process != "GETPATHFROMSTRINGCODE") {
        return std::vector<Value>{
            Utf8ToUtf16("SysInfoException=Nombre de proceso lógico  " + process + " no reconocido\r\n"),
            std::u16string()};
      }
      return std::vector<Value>{std::u16string(), Utf8ToUtf16("Path=/opt/Orvex/windows\r\n")};
    });
    server_->Handle(kSvcSysAdmin, "ServicesInterrupted", [this](const CallContext&, const auto&) {
      Record({"ServicesInterrupted", -1, ""});
      return std::vector<Value>{true};
    });
    server_->Start();
    WriteFile(DataFolder() + "Services.Ini", "[SysInfoService]\nPort=" +
                                                 std::to_string(server_->port()) +
                                                 "\nReattemptsSleep=0\n");
  }

  // Registers a store operation that records its call.
  template <typename F>
  void On(const std::string& operation, F store_call) {
    server_->Handle(kSvrSysInfo, operation,
                    [this, operation, store_call](const CallContext&, const std::vector<Value>& in) {
                      RemoteCall call{operation, -1, ""};
                      if (operation == "GetClient") call.data_option = Int(in[2]);
                      if (operation == "GetServer") call.data_option = Int(in[1]);
                      if (operation.rfind("Set", 0) == 0) call.sys_info = Text(in[2]);
                      Record(call);
                      std::lock_guard<std::mutex> lock(store_mutex_);
                      return std::vector<Value>{store_call(in)};
                    });
  }

  void Record(const RemoteCall& call) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(call);
  }
  int Count(const std::string& operation, int data_option = -1) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    int n = 0;
    for (const RemoteCall& call : calls_) {
      if (call.operation == operation && (data_option < 0 || call.data_option == data_option)) ++n;
    }
    return n;
  }
  std::vector<std::string> SentInputs(const std::string& operation) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    std::vector<std::string> inputs;
    for (const RemoteCall& call : calls_) {
      if (call.operation == operation) inputs.push_back(call.sys_info);
    }
    return inputs;
  }

  std::unique_ptr<SysInfoServer> server_;
  std::mutex calls_mutex_, store_mutex_;
  std::vector<RemoteCall> calls_;
  int state_fd_ = -1;
};

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ESysInfoGateWay& e) {
    return e.what();
  }
  return "<sin error>";
}

TEST_F(GateWayTest, SysClientWithinAMinuteIsOneRemoteCall) {
  TSysClient& first = TOvSysInfoGateWay::SysClient("1001");
  EXPECT_EQ(first.HLNumber(), "1001");
  TSysClient& second = TOvSysInfoGateWay::SysClient("1001");
  EXPECT_EQ(second.HLNumber(), "1001");
  EXPECT_EQ(Count("GetClient", 0), 1);

  EXPECT_TRUE(TOvSysInfoGateWay::SetClient(second));
  EXPECT_EQ(TOvSysInfoGateWay::SysClient("1001").HLNumber(), "1001");
  EXPECT_EQ(Count("GetClient", 0), 2);

  // Another key has an entry of its own; the process-wide client is replaced.
  EXPECT_EQ(TOvSysInfoGateWay::SysClient("1002").HLNumber(), "1002");
  EXPECT_EQ(Count("GetClient", 0), 3);
}

TEST_F(GateWayTest, ErrorAnswersRaiseTheirMessageAndAreNotCached) {
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysClientNewInstance("9999"); }),
            "No existe información para la llave 9999");
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysClientNewInstance("9999"); }),
            "No existe información para la llave 9999");
  EXPECT_EQ(Count("GetClient", 0), 2);
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysServerNewInstance("9999"); }),
            "No existe información para la llave 9999");
}

TEST_F(GateWayTest, StoppedServiceFailsEveryObject) {
  ReleaseState();
  const std::string stopped =
      "El Servicio de Información del Sistema se encuentra en estado detenido. Es necesario "
      "activar el servicio para que esta aplicación funcione adecuadamente.";
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysClientNewInstance("1001"); }), stopped);
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysServersNewInstance(2); }), stopped);
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysPlatformClientNewInstance(); }), stopped);
  EXPECT_FALSE(TOvSysInfoGateWay::ServicesInterrupted());
  EXPECT_EQ(calls_.size(), 0u);
}

TEST_F(GateWayTest, ClientAndServerGetters) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  SCOPED_TRACE(client->Answer().Text());
  EXPECT_EQ(client->Key(), "1001");
  EXPECT_EQ(client->HLNumber(), "1001");
  EXPECT_EQ(client->Categoria(), "A");
  EXPECT_EQ(client->CountryCustomization(), "CL");
  EXPECT_EQ(client->SystemDir(), "/opt/sys/");
  EXPECT_EQ(client->TipoSistema(), "ERP");
  EXPECT_EQ(client->WorkingDir(), DataFolder() + "1001/Wrk/");
  EXPECT_FALSE(client->AdminExist());
  EXPECT_EQ(client->UpdateExpress(), 1);
  EXPECT_EQ(client->ConnectionInfo().DataCompName(), "SRV1");
  EXPECT_EQ(client->ConnectionInfo().DataPort(), 2006);
  EXPECT_EQ(client->ConnectionInfo().DataTimeout(), 60000);

  // A client of the management product only has none of the platform's
  // values: the getters give their defaults.
  std::unique_ptr<TSysClient> other = TOvSysInfoGateWay::SysClientNewInstance("1002");
  EXPECT_EQ(other->AdminApp(), "");
  EXPECT_FALSE(other->AdminExist());
  EXPECT_EQ(other->UpdateExpress(), 0);
  EXPECT_EQ(other->ConnectionInfo().DataPort(), 0);

  // The user's settings come from a CurrentUser.Ini made with its defaults.
  TCUConfig& user = client->CUConfig();
  EXPECT_EQ(Count("GetClient", 3), 1);
  EXPECT_FALSE(user.UsaLogueoRed());
  EXPECT_FALSE(user.ShowCopyRight());
  EXPECT_TRUE(user.UpdateAutomatico());
  EXPECT_EQ(user.UltimoAccesoEmpresa(), "");
  EXPECT_EQ(client->ExpOptions().Count(), 0u);
  EXPECT_EQ(Count("GetClient", 4), 1);

  std::unique_ptr<TSysServer> server = TOvSysInfoGateWay::SysServerNewInstance("1001");
  EXPECT_EQ(server->HlNumber(), "1001");
  EXPECT_EQ(server->ServerSystemDir(), "/srv/sys/");
}

TEST_F(GateWayTest, DictionaryConnectionStringIsFetchedOnFirstUse) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  EXPECT_EQ(Count("GetClient", 2), 0);
  std::string first = client->DictionaryCnxnStr();
  EXPECT_EQ(client->DictionaryCnxnStr(), first);
  EXPECT_EQ(Count("GetClient", 2), 1);
  EXPECT_TRUE(client->Answer().Has("DictionaryCnxnStr"));
}

TEST_F(GateWayTest, TypedGettersAndDefaults) {
  TSysInfo info("S=texto<S>\r\nN=15<N>\r\nB=True<B>\r\nF=false\r\nUno=1\nCero=0\r\nMal=x\r\nVacio=\r\n");
  EXPECT_EQ(info.GetString("s"), "texto");
  EXPECT_EQ(info.GetString("Falta"), "");
  EXPECT_EQ(info.GetString("Vacio"), "");
  EXPECT_TRUE(info.Answer().Has("Vacio"));
  struct IntCase {
    std::string name;
    int def, expected;
  } ints[] = {{"N", 0, 15}, {"Uno", 0, 1}, {"Falta", 0, 0}, {"Falta", 7, 7}, {"Mal", 3, 3}};
  for (const IntCase& c : ints) EXPECT_EQ(info.GetInteger(c.name, c.def), c.expected) << c.name;
  struct BoolCase {
    std::string name;
    bool def, expected;
  } bools[] = {{"B", false, true},    {"F", true, false},    {"Uno", false, true}, {"Cero", true, false},
               {"Falta", false, false}, {"Falta", true, true}, {"Mal", true, true}};
  for (const BoolCase& c : bools) EXPECT_EQ(info.GetBoolean(c.name, c.def), c.expected) << c.name;

  // A value set locally reads back as set, and is queued with its tag.
  info.SetInteger("N", -4);
  info.SetBoolean("F", true);
  info.SetString("Nuevo", "a=b");
  EXPECT_EQ(info.GetInteger("N"), -4);
  EXPECT_TRUE(info.GetBoolean("F"));
  EXPECT_EQ(info.GetString("Nuevo"), "a=b");
  EXPECT_EQ(info.PendingChanges(), "N=-4<N>\r\nF=True<B>\r\nNuevo=a=b<S>\r\n");

  DataText empty;
  TCUConfig defaults(&empty);
  EXPECT_FALSE(defaults.UsaLogueoRed());
  EXPECT_TRUE(defaults.ShowCopyRight());
  EXPECT_TRUE(defaults.UpdateAutomatico());
}

TEST_F(GateWayTest, UsaLogueoRedQueuesATaggedLine) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  client->SetUsaLogueoRed(true);
  EXPECT_EQ(client->CUConfig().PendingChanges(), "UsaLogueoRed=True<B>\r\n");
  EXPECT_TRUE(client->CUConfig().UsaLogueoRed());
  EXPECT_FALSE(client->HasPendingChanges());
}

TEST_F(GateWayTest, SetClientSendsTheThreePendingSets) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  client->SetSystemVersion("9.9");
  client->SetDataCompName("SRV9");
  EXPECT_TRUE(client->ExpOptions().AddClassName("Mi Clase.Exportar"));
  EXPECT_FALSE(client->ExpOptions().AddClassName("mi clase.EXPORTAR"));
  EXPECT_EQ(client->SystemVersion(), "9.9");
  EXPECT_EQ(client->ConnectionInfo().DataCompName(), "SRV9");

  EXPECT_TRUE(TOvSysInfoGateWay::SetClient(*client));
  EXPECT_EQ(SentInputs("SetClient"),
            (std::vector<std::string>{"SystemVersion=9.9<S>\r\n", "DataCompName=SRV9<S>\r\n",
                                      "ExpOption0=\"COM_Classname=Mi Clase.Exportar\"\r\n"}));
  EXPECT_FALSE(client->HasPendingChanges());
  EXPECT_FALSE(client->ConnectionInfo().HasPendingChanges());
  EXPECT_FALSE(client->ExpOptions().HasPendingChanges());

  std::unique_ptr<TSysClient> again = TOvSysInfoGateWay::SysClientNewInstance("1001");
  EXPECT_EQ(Count("GetClient", 0), 2);  // the SetClient dropped the cached answer
  EXPECT_EQ(again->ConnectionInfo().DataCompName(), "SRV9");
  ASSERT_EQ(again->ExpOptions().Count(), 1u);
  EXPECT_EQ(again->ExpOptions().Option(0).LineName(), "ExpOption0");
  EXPECT_EQ(again->ExpOptions().Option(0).COM_Classname(), "Mi Clase.Exportar");
  EXPECT_NE(again->ExpOptions().Find("MI CLASE.EXPORTAR"), nullptr);
}

TEST_F(GateWayTest, SetClientKeepsWhatTheServiceDidNotTake) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  client->SetDataCompName("SRV7");
  ReleaseState();
  EXPECT_FALSE(TOvSysInfoGateWay::SetClient(*client));
  EXPECT_EQ(client->ConnectionInfo().PendingChanges(), "DataCompName=SRV7<S>\r\n");
  HoldState();
  EXPECT_TRUE(TOvSysInfoGateWay::SetClient(*client));
  EXPECT_EQ(SentInputs("SetClient"), (std::vector<std::string>{"", "DataCompName=SRV7<S>\r\n"}));
}

TEST_F(GateWayTest, SetClientCurrentUserSendsTheUserSettings) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  EXPECT_TRUE(TOvSysInfoGateWay::SetClientCurrentUser(*client));  // nothing to send
  EXPECT_EQ(Count("SetClientCurrentUser"), 0);

  client->SetUltimoAccesoEmpresa("EMP1");
  client->SetUsaLogueoRed(true);
  EXPECT_TRUE(TOvSysInfoGateWay::SetClientCurrentUser(*client));
  EXPECT_EQ(SentInputs("SetClientCurrentUser"),
            (std::vector<std::string>{"UltimoAccesoEmpresa=EMP1<S>\r\nUsaLogueoRed=True<B>\r\n"}));
  EXPECT_FALSE(client->CUConfig().HasPendingChanges());

  std::unique_ptr<TSysClient> again = TOvSysInfoGateWay::SysClientNewInstance("1001");
  EXPECT_EQ(again->CUConfig().UltimoAccesoEmpresa(), "EMP1");
  EXPECT_TRUE(again->CUConfig().UsaLogueoRed());
}

TEST_F(GateWayTest, KeyListsAndProcessWideObjects) {
  EXPECT_EQ(TOvSysInfoGateWay::SysClients(0).Keys(), (std::vector<std::string>{"1001"}));
  EXPECT_EQ(TOvSysInfoGateWay::SysClients(7).Keys(), (std::vector<std::string>{"1001", "1002"}));
  EXPECT_EQ(TOvSysInfoGateWay::SysClientsNewInstance(1)->Keys(), (std::vector<std::string>{"1002"}));
  std::unique_ptr<TSysServers> servers = TOvSysInfoGateWay::SysServersNewInstance(-5);
  EXPECT_EQ(servers->Count(), 2u);
  EXPECT_TRUE(servers->Contains("1002"));
}

TEST_F(GateWayTest, PlatformClientWithinAMinuteIsOneRemoteCall) {
  TSysPlatformClient& platform = TOvSysInfoGateWay::SysPlatformClient();
  EXPECT_TRUE(EndsWithNoCase(platform.CommonFilesOrvexClient(), "Orvex/Cliente/"))
      << platform.Answer().Text();
  EXPECT_TRUE(EndsWithNoCase(platform.CommonFilesOrvetShared(), "Orvex/Compartido/"));
  TOvSysInfoGateWay::SysPlatformClientNewInstance();
  EXPECT_EQ(Count("GetPlatformClient"), 1);
}

TEST_F(GateWayTest, ExecuteRunsALogicalProcess) {
  TSysInfoExecute path("GETPATHFROMSTRINGCODE");
  path.SetParam("StringCode", "WINDIR");
  path.SetParam("HLNumber", "1001");
  EXPECT_EQ(path.Run(), "Path=/opt/Orvex/windows\r\n");
  EXPECT_EQ(path.Output("Path"), "/opt/Orvex/windows");
  EXPECT_EQ(SentInputs("Execute"), (std::vector<std::string>{"StringCode=WINDIR\r\nHLNumber=1001\r\n"}));

  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::Execute("copyfile", ""); }),
            "Nombre de proceso lógico  copyfile no reconocido");
}

TEST_F(GateWayTest, AdministrationCalls) {
  EXPECT_TRUE(TOvSysInfoGateWay::ServicesInterrupted());
  EXPECT_EQ(Count("ServicesInterrupted"), 1);
  // No handler for these here: the error is swallowed.
  EXPECT_NO_THROW(TOvSysInfoGateWay::InterruptServices());
  EXPECT_NO_THROW(TOvSysInfoGateWay::ReleaseServices());
}


// ------------------------------------------------- the real service program

// The OvSysInfo program in the foreground, on a free port of the test's root.
class RealServiceTest : public StoreTest {
 protected:
  RealServiceTest() {
    InstallPlatform1001(TOvApplication::GetTerminalName());
    TOvSysInfoStub::ClearCaches();
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    uint16_t port = LocalPort(ListenTcp("127.0.0.1", 0).fd());
    WriteFile(DataFolder() + "Services.Ini",
              "[SysInfoService]\nPort=" + std::to_string(port) + "\nReattemptsSleep=0\n");
  }
  ~RealServiceTest() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    TOvSysInfoStub::SetReattemptSleeper(nullptr);
  }

  bool Start() {
    std::string program = BinPath("OvSysInfo");
    std::string output = (root_.path() / "service.out").string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }

  // Waits (boundedly) for the state clients read.
  bool WaitForState(int state) {
    for (int i = 0; i < 3000; ++i) {
      if (GetServiceState() == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
};

TEST_F(RealServiceTest, GateWayFollowsTheServiceState) {
  if (!std::filesystem::exists(BinPath("OvSysInfo"))) GTEST_SKIP() << "OvSysInfo is not built";
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitForState(ssRunning)) << ReadFile(root_.path() / "service.out");

  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  EXPECT_EQ(client->HLNumber(), "1001");
  client->SetUltimoAccesoUsuario("PEPE");
  EXPECT_TRUE(TOvSysInfoGateWay::SetClientCurrentUser(*client));
  EXPECT_EQ(TOvSysInfoGateWay::SysClientNewInstance("1001")->CUConfig().UltimoAccesoUsuario(), "PEPE");

  kill(pid_, SIGUSR1);
  ASSERT_TRUE(WaitForState(ssPaused));
  TOvSysInfoStub::ClearCaches();
  EXPECT_EQ(MessageOf([] { TOvSysInfoGateWay::SysClientNewInstance("1001"); }),
            "El Servicio de Información del Sistema se encuentra en estado pausado. Es necesario "
            "activar el servicio para que esta aplicación funcione adecuadamente.");

  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(GetServiceState(), ssStopped);
  EXPECT_THAT(MessageOf([] { TOvSysInfoGateWay::SysClientNewInstance("1001"); }),
              ::testing::HasSubstr("en estado detenido."));
}

// ------------------------------------------------------------ COM+ surrogate

// Run again under the surrogate's name, the process-wide functions refuse.
TEST(ComPlusTest, ProcessWideObjectsAreRefusedInTheSurrogate) {
  if (ProgramFileName() == "dllhost") {
    for (const auto& call : std::vector<std::function<void()>>{
             [] { TOvSysInfoGateWay::SysClient("1001"); },
             [] { TOvSysInfoGateWay::SysClients(2); },
             [] { TOvSysInfoGateWay::SysPlatformClient(); }}) {
      EXPECT_EQ(MessageOf(call),
                "No debería utilizar éste método dentro de un componente COM+, cree una nueva "
                "instancia usando SysClientNewInstance, SysServerNewInstance, "
                "SysClientsNewInstance, SysServersNewInstance.");
    }
    return;
  }
  TempRoot root;
  std::filesystem::path surrogate = root.path() / "dllhost";
  std::filesystem::copy_file("/proc/self/exe", surrogate);
  RunResult result =
      test::Run({surrogate.string(), "--gtest_filter=ComPlusTest.ProcessWideObjectsAreRefusedInTheSurrogate"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace orvex::test
