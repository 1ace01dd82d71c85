// VelmoCli as a program and its controller, against the real OvSysInfo.
#include "client/session/velmocli_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "client/data/udp_message_text.h"
#include "client/session/ufrmLogOn.h"
#include "client/data/velmocli_library.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/app_window.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/ini_file.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "remoting/local_channel.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Eventually;

// Each test runs in its own temporary root. The log configuration is rewritten, the log file reset
// and the sysinfo caches cleared, so nothing carries over from an earlier test.
class VelmoCliTest : public ::testing::Test {
 protected:
  VelmoCliTest() {
    fs::create_directories(DataFolder());
    // The default log settings are written with Archivo_Texto_Nivel raised from 1 to 4095, so that
    // the entries the tests search for are written.
    test::WriteFile(DataFolder() / "Log.Ini",
                    ReplaceAll(LogIniDefaultConfig((DataFolder() / "Logs/").string()), "Archivo_Texto_Nivel=1\n",
                               "Archivo_Texto_Nivel=4095\n"));
    ResetLogFileForTests();
    TOvSysInfoStub::ClearCaches();
  }
  ~VelmoCliTest() override {
    // Local connections are closed and the log file is reset, so the next test starts without
    // either.
    CloseLocalConnections();
    ResetLogFileForTests();
  }

  fs::path DataFolder() const { return root_ / "var/lib/Orvex"; }
  // Reads the log of the spawned program, not this process's log, which the controller tests read
  // through LogFile().GetLogFile().
  std::string Log() const { return test::ReadFile(DataFolder() / "Logs/VelmoCli.log"); }
  std::string Program() const { return test::BinPath("VelmoCli"); }

  // An installation key: `platform` gives it a platform client.
  void Key(const std::string& key, bool platform) {
    Registry hklm(RootKey::kLocalMachine);
    // The Dravo2000 entries are written for every key; the Velmo entries only for a platform key,
    // which discovery reports as VELMO rather than DRAVO.
    const std::string dravo = "Software\\Orvex\\Dravo2000\\Llaves\\" + key;
    hklm.Write(dravo, "Cliente", RegValue::String("PRESENTE"));
    if (platform) hklm.Write(dravo, "PlataformaCliente", RegValue::String("3"));
    // SystemDir is stored with a trailing slash, and the discovery test reads it back that way.
    hklm.Write(dravo, "SystemDir", RegValue::String((root_ / ("sistema" + key)).string() + "/"));
    if (platform) {
      const std::string velmo = "Software\\Orvex\\Velmo\\" + key;
      hklm.Write(velmo, "HLServer", RegValue::String("SRV" + key));
      hklm.Write(velmo + "\\Client", "DataCompName", RegValue::String("SRV" + key));
    }
  }

  // Whether the program's automation server is serving (its instance lock
  // is held).
  bool Serving() { return !FileLock(LocalServerFilesFor(Program()).instance_lock, true).held(); }

  test::TempRoot root_;
};

TEST_F(VelmoCliTest, RegistersTheClassesAndTheTypeLibraryAndSaysSoUnlessSilent) {
  // "-S" registers silently, so no success line may appear in the program's log.
  test::RunResult silent = test::Run({Program(), "-REG", "-S"});
  ASSERT_EQ(silent.status, 0) << silent.err;
  // Every class must be registered with its clsid and with this very binary as its server.
  for (const VelmoCliClass& c : VelmoCliClasses()) {
    std::optional<ServerClass> found = FindServerClass(c.ProgId());
    ASSERT_TRUE(found) << c.ProgId();
    EXPECT_EQ(found->clsid, c.clsid);
    EXPECT_EQ(found->server_path, Program());
  }
  EXPECT_EQ(Log().find("VelmoCli.Exe se registró correctamente"), std::string::npos);
  // The description file the registration names reads back to the library.
  TypeLibraryDescription file = LoadTypeLibraryDescription(VelmoCliTypeLibraryFile(Program()));
  // The type library file written at registration must load back with as many interfaces as the
  // built-in library.
  EXPECT_EQ(file.interfaces.size(), VelmoCliTypeLibrary().interfaces.size());

  test::RunResult told = test::Run({Program(), "-REG"});
  ASSERT_EQ(told.status, 0) << told.err;
  EXPECT_NE(Log().find("VelmoCli.Exe se registró correctamente"), std::string::npos) << Log();

  ASSERT_EQ(test::Run({Program(), "/unregserver"}).status, 0);
  // After /unregserver, the LogOn class can no longer be found.
  EXPECT_FALSE(FindServerClass("VelmoCli.LogOn"));
}

TEST_F(VelmoCliTest, AStartForAutomationEndsWithItsLastObject) {
  ASSERT_EQ(test::Run({Program(), "/regserver"}).status, 0);
  // Creating a registered class starts the program as its automation server.
  DispatchPtr logon = CreateAutomationObject("VelmoCli.Report");
  ASSERT_NE(logon, nullptr);
  EXPECT_TRUE(Serving());
  // A report object not yet started answers as one.
  CallByName(*logon, "DropInterface", DISPATCH_METHOD);
  EXPECT_THROW(CallByName(*logon, "ReportPort", DISPATCH_PROPERTYGET), std::exception);
  // A class already built answers from the same server.
  DispatchPtr audit = CreateAutomationObject("VelmoCli.Audit");
  // A second class is served by the server already running, and AuditSecurityEvent reads false.
  EXPECT_FALSE(CallByName(*audit, "AuditSecurityEvent", DISPATCH_PROPERTYGET).ToBool());
  // Releasing one of two objects leaves the server running; only releasing the last one ends it,
  // which Eventually waits for.
  logon.reset();
  EXPECT_TRUE(Serving());
  audit.reset();
  EXPECT_TRUE(Eventually([&] { return !Serving(); })) << "VelmoCli did not end";
}

TEST_F(VelmoCliTest, ASecondStartForTheSameUserIsRefusedAndSaysWhy) {
  // The test waits until the first instance holds its lock or ends, so a failed start is reported
  // with its error output.
  Subprocess first({Program()});
  ASSERT_TRUE(Eventually([&] { return Serving() || first.Ended(); }));
  ASSERT_FALSE(first.Ended()) << first.err();

  // The second start exits with status 0 but logs the refusal, and the first keeps running.
  test::RunResult second = test::Run({Program()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(Log().find("No pudo iniciar sesión de Dravserv el usuario: "), std::string::npos) << Log();
  EXPECT_FALSE(first.Ended());

  // Told to end, the first one ends, and a new start is no longer refused.
  first.Kill(SIGTERM);
  // SIGTERM ends the first instance with exit status 0 within 30 seconds.
  EXPECT_TRUE(first.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(first.status(), 0);
}

// Sends `text` to 127.0.0.1:`port` in one datagram.
void SendDatagram(uint16_t port, const std::string& text) {
  // The text goes to the loopback address in a single sendto, so it arrives as one datagram.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// A workstation's notification of `code` for `key`, as the text it sends.
std::string Notification(const std::string& owner, const std::string& key, int32_t code) {
  // The message is built with owner, code and key, then turned into its text form by
  // WriteUdpMessageText.
  TUdpMessage message;
  message.MessageOwner = owner;
  message.Message = code;
  message.HLNumber = key;
  return WriteUdpMessageText(message);
}

TEST_F(VelmoCliTest, WithAUserOnTheDisplayANotificationReachesTheUsersPrograms) {
  test::XServer x;
  // Without a virtual display the test is skipped, not failed.
  if (x.display().empty()) GTEST_SKIP() << "no se pudo iniciar Xvfb";
  Key("1001", true);
  test::SysInfoDaemon daemon;
  ASSERT_TRUE(daemon.running());
  const uint16_t port = test::FreeLoopbackPort();
  {
    // VelmoCli's notification port, in the service's own settings file.
    std::ofstream ini(DataFolder() / "Services.Ini", std::ios::app);
    // The ofstream closes at the end of this block, so the port settings are on disk before
    // VelmoCli starts.
    ini << "[VelmoCli]\nUdpPort=" << port << "\nUdpListenAddress=127.0.0.1\n";
  }

  MainLoop& loop = ThisThreadLoop();
  MessageBus program(loop);
  // The test joins the message bus as "programa" and records each notification's wparam and each
  // hide announcement.
  program.Open("programa");
  std::vector<int64_t> codes;
  int hides = 0;
  program.Subscribe(kMsgAppNotification, [&](const BusMessage& m) { codes.push_back(static_cast<int64_t>(m.wparam)); });
  program.Subscribe(kMsgHideDravserv2, [&](const BusMessage&) { ++hides; });

  SpawnOptions options;
  // Giving VelmoCli the Xvfb display makes it behave as if a user is on the display.
  options.env = {{"DISPLAY", x.display()}};
  Subprocess velmocli({Program()}, options);
  // run_until drives this thread's loop until `done` holds or the limit passes, then returns
  // `done()` so the caller knows which happened.
  auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    loop.RunUntil(done, MainLoop::Clock::now() + limit);
    return done();
  };
  // The hide announcement shows that VelmoCli has started; the wait also stops if it ended first.
  ASSERT_TRUE(run_until([&] { return hides > 0 || velmocli.Ended(); }, std::chrono::seconds(60))) << velmocli.err();
  ASSERT_FALSE(velmocli.Ended()) << velmocli.err();

  auto notification = [](const std::string& key, int32_t code) { return Notification("PC2", key, code); };
  // The messenger listens a moment after the announcement: send until heard.
  bool heard = false;
  // The test sends up to 100 times with one-second waits, because the messenger starts listening
  // only after the announcement.
  for (int i = 0; i < 100 && !heard; ++i) {
    SendDatagram(port, notification("1001", 5));
    heard = run_until([&] { return !codes.empty(); }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(heard);
  codes.clear();
  // "10" is only a prefix of "1001", so like the garbage datagram it must not be delivered; only
  // code 8 arrives.
  SendDatagram(port, notification("10", 6));  // a part of the key
  SendDatagram(port, "basura");
  SendDatagram(port, notification("1001", 8));
  EXPECT_TRUE(run_until([&] { return !codes.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(codes, std::vector<int64_t>{8});

  // SIGTERM ends VelmoCli within 30 seconds.
  velmocli.Kill(SIGTERM);
  EXPECT_TRUE(velmocli.Wait(std::chrono::seconds(30)));
}

TEST_F(VelmoCliTest, AnExceptionNoOneCaughtIsWrittenForTheEventLogWithoutAUser) {
  // With neither display variable set, the handler has no user to show the error to and writes it
  // for the event log.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // This process's log: the handler writes where the running program does.
  auto log = [] { return test::ReadFile(LogFile().GetLogFile()); };
  // The log entry must carry the general failure text and the exception's own message.
  VelmoCliApplicationException(std::make_exception_ptr(std::runtime_error("se cayó el temporizador")));
  EXPECT_NE(log().find("Fallo general de la aplicación"), std::string::npos) << log();
  EXPECT_NE(log().find("se cayó el temporizador"), std::string::npos);
  // Whatever was thrown, the handler itself does not throw.
  VelmoCliApplicationException(std::make_exception_ptr(42));
  EXPECT_NE(log().find("excepción de un tipo desconocido"), std::string::npos);
}

// A module program's logon, as the key session holds it.
class TLogonProbe : public AutomationObject {
 public:
  // TLogonProbe stands in for a module program's logon and records what the key session does to
  // it.
  std::string ClassName() const override { return "TLogonProbe"; }
  // The server states it was told (SendStatus), oldest first.
  std::vector<int32_t> statuses;
  // The window the program gave.
  int64_t app_handle = 0;
  bool dropped = false;

 protected:
  // The member table is built once. SendStatus (23) appends its first argument to statuses,
  // AppHandle (16) returns app_handle, AppTitle (17) is fixed, and DropInterface (18) sets
  // dropped.
  const MemberTable& Members() const override {
    static const MemberTable table{
        Method<TLogonProbe>("SendStatus", 23,
                            [](TLogonProbe& l, std::vector<Variant>& args) {
                              l.statuses.push_back(Argument(args, 0).ToInt32());
                              return Variant();
                            }),
        PropertyGet<TLogonProbe>("AppHandle", 16, [](TLogonProbe& l, auto&) { return Variant::I8(l.app_handle); }),
        PropertyGet<TLogonProbe>("AppTitle", 17, [](TLogonProbe&, auto&) { return Variant("Pólizas"); }),
        Method<TLogonProbe>("DropInterface", 18, [](TLogonProbe& l, auto&) {
          l.dropped = true;
          return Variant();
        })};
    return table;
  }
};

class ControllerTest : public VelmoCliTest {
 protected:
  // A no-op reattempt sleeper lets sysinfo retries in these tests run without waiting.
  ControllerTest() { TOvSysInfoStub::SetReattemptSleeper([](int) {}); }

  // Interactive options record each balloon as "title / text", so tests can match on either part.
  TfrmLogOn::Options Interactive() {
    TfrmLogOn::Options options;
    options.interactive = true;
    options.show_balloon = [this](const std::string& title, const std::string& text) {
      balloons_.push_back(title + " / " + text);
    };
    return options;
  }
  std::vector<std::string> balloons_;
};

TEST_F(ControllerTest, DiscoversOneSessionPerPlatformKeyThroughTheService) {
  Key("1001", true);
  Key("1002", true);
  Key("2001", false);
  test::SysInfoDaemon daemon;
  ASSERT_TRUE(daemon.running());

  TfrmLogOn controller(ThisThreadLoop(), Interactive());
  // FormCreate starts discovery, and the ExistsKey call below waits for it to finish.
  controller.FormCreate();
  // A look-up during discovery waits for it.
  DispatchPtr admin = controller.ExistsKey("1002");
  EXPECT_FALSE(controller.Discovering());
  ASSERT_NE(admin, nullptr);
  // Only the two platform keys get sessions, yet KeySystems lists all three keys with their
  // system.
  EXPECT_EQ(controller.KeyCount(), 2u);
  EXPECT_EQ(controller.KeySystems(), (std::vector<std::string>{"1001=VELMO", "1002=VELMO", "2001=DRAVO"}));
  EXPECT_FALSE(controller.SingleKey());
  // A successful discovery shows no balloon.
  EXPECT_TRUE(balloons_.empty());

  EXPECT_EQ(CallByName(*admin, "HLNumber", DISPATCH_PROPERTYGET).ToText(), "1002");
  EXPECT_TRUE(CallByName(*admin, "Enabled", DISPATCH_PROPERTYGET).ToBool());
  EXPECT_EQ(CallByName(*admin, "SystemDir", DISPATCH_PROPERTYGET).ToText(), (root_ / "sistema1002").string() + "/");
  EXPECT_EQ(controller.ExistsKey("2001"), nullptr);  // management keys get no session
  // Reading SystemDir through automation writes its result to this process's log.
  EXPECT_NE(test::ReadFile(LogFile().GetLogFile()).find("TKeyInfoLogOn.Get_SystemDir Result : " + (root_ / "sistema1002").string()), std::string::npos);

  // The administration face shares the session: its logons are counted.
  DispatchPtr logon_admin = controller.KeySession("1002")->LogonAdmin();
  auto logon = std::make_shared<TLogonProbe>();
  // AddClient returns -1. The logon is then counted once, the first DeleteClient removes it, and a
  // second one finds nothing and returns false.
  EXPECT_EQ(CallByName(*logon_admin, "AddClient", DISPATCH_METHOD, {Variant::Dispatch(logon)}).ToInt32(), -1);
  EXPECT_EQ(CallByName(*logon_admin, "LogOnCount", DISPATCH_PROPERTYGET).ToInt32(), 1);
  EXPECT_TRUE(CallByName(*logon_admin, "DeleteClient", DISPATCH_METHOD, {Variant::Dispatch(logon)}).ToBool());
  EXPECT_FALSE(CallByName(*logon_admin, "DeleteClient", DISPATCH_METHOD, {Variant::Dispatch(logon)}).ToBool());
}

TEST_F(ControllerTest, AnUnreachableServiceIsADiscoveryErrorNotAnEmptyMachine) {
  Key("1001", true);
  // No service runs: the client cannot reach it.
  TfrmLogOn controller(ThisThreadLoop(), Interactive());
  // No daemon is running, so discovery fails to reach the service.
  controller.FormCreate();
  EXPECT_EQ(controller.ExistsKey("1001"), nullptr);
  EXPECT_EQ(controller.KeyCount(), 0u);
  // The failure is kept as a discovery error, not reported as a machine with no keys.
  EXPECT_FALSE(controller.DiscoveryError().empty());
  ASSERT_EQ(balloons_.size(), 1u);
  // rfind with position 0 only matches at the start, so this checks that the balloon begins with
  // the title and the first line of the text.
  EXPECT_EQ(balloons_[0].rfind("Inicialización del sistema / No fue posible acceder a la información de los "
                               "sistemas instalados.\r\n",
                               0),
            0u)
      << balloons_[0];
  std::string log = test::ReadFile(LogFile().GetLogFile());
  // Both the access problem and the resulting lack of active keys are logged.
  EXPECT_NE(log.find("TfrmLogOn.ThreadTerminateEvent - Problema en acceso a SysInfo. Reiniciar y reintentar."),
            std::string::npos);
  EXPECT_NE(log.find("TfrmLogOn.ThreadTerminateEvent - No hay llaves activas."), std::string::npos);
}

TEST_F(ControllerTest, AWorkstationNotificationForAKeyOfTheMachineReachesTheUsersPrograms) {
  Key("1001", true);
  test::SysInfoDaemon daemon;
  ASSERT_TRUE(daemon.running());
  MainLoop& loop = ThisThreadLoop();

  // A module program of the user listens on the bus.
  MessageBus program(loop);
  program.Open("programa");
  std::vector<int64_t> codes;
  int hides = 0;
  program.Subscribe(kMsgAppNotification, [&](const BusMessage& m) { codes.push_back(static_cast<int64_t>(m.wparam)); });
  program.Subscribe(kMsgHideDravserv2, [&](const BusMessage&) { ++hides; });

  MessageBus bus(loop);
  // The controller uses its own bus endpoint, "controlador", to reach the program listening as
  // "programa".
  bus.Open("controlador");
  TfrmLogOn::Options options = Interactive();
  options.bus = &bus;
  // Port 0 lets the messenger take any free port, which ListeningPort then reports.
  options.udp.port = 0;  // any free port
  options.udp.listen_address = "127.0.0.1";
  TfrmLogOn controller(loop, options);
  controller.FormCreate();
  ASSERT_NE(controller.Messenger(), nullptr);
  const uint16_t port = controller.Messenger()->ListeningPort();
  auto run_until = [&](const std::function<bool()>& done) {
    loop.RunUntil(done, MainLoop::Clock::now() + std::chrono::seconds(30));
    return done();
  };
  // The controller announces itself once, at creation.
  EXPECT_TRUE(run_until([&] { return hides == 1; }));  // announced at creation

  auto notification = [](const std::string& key, int32_t code) { return Notification("PC1", key, code); };
  // Of these six datagrams, only the two for exactly "1001" reach the program. A key prefix,
  // another installation's key, another object type and garbage are all dropped, leaving codes 5
  // and 8.
  SendDatagram(port, notification("1001", 5));
  SendDatagram(port, notification("100", 6));    // a part of a key of the machine
  SendDatagram(port, notification("9999", 7));   // another installation's key
  SendDatagram(port, "object TOtraCosa\r\nend\r\n");
  SendDatagram(port, "basura");
  SendDatagram(port, notification("1001", 8));
  EXPECT_TRUE(run_until([&] { return codes.size() >= 2; }));
  EXPECT_EQ(codes, (std::vector<int64_t>{5, 8}));
  // Each accepted datagram is logged with its owner, key and code.
  EXPECT_NE(test::ReadFile(LogFile().GetLogFile())
                .find("TfrmLogOn.OnUdpMessageRead MessageOwner: PC1 HLNumber: 1001 Message: 5 MessageText: "),
            std::string::npos);
}

TEST_F(ControllerTest, WithoutAnInteractiveUserNoOneListensForWorkstations) {
  TfrmLogOn::Options options;
  options.udp.port = 0;
  // Even with a port configured, options without interactive create no messenger.
  TfrmLogOn controller(ThisThreadLoop(), options);
  controller.FormCreate();
  EXPECT_EQ(controller.Messenger(), nullptr);
}

TEST_F(ControllerTest, TheKeySessionFindsTheSocketTypeNoticesALostServerAndItsReturn) {
  // The port is taken before the registry is written so the double server can listen on the same
  // number.
  const uint16_t port = test::FreeLoopbackPort();
  Key("1001", true);
  {
    Registry hklm(RootKey::kLocalMachine);
    const std::string velmo = "Software\\Orvex\\Velmo\\1001";
    hklm.Write(velmo, "DictionaryServer", RegValue::String((root_ / "Diccionario.db").string()));
    hklm.Write(velmo, "DictionaryName", RegValue::String("VELMO1001"));
    hklm.Write(velmo, "DictionaryUserName", RegValue::String("velmo"));
    const std::string client = velmo + "\\Client";
    hklm.Write(client, "DataCompName", RegValue::String("127.0.0.1"));
    hklm.Write(client, "DataConnType", RegValue::Dword(0));  // DCOM, which this system does not have
    hklm.Write(client, "DataPort", RegValue::Dword(port));
    hklm.Write(client, "DataTimeout", RegValue::Dword(10000));
    hklm.Write(client, "ServerName", RegValue::String("Velmo_ServerManager.VelmoSession"));
    hklm.Write(client, "ServerGUID", RegValue::String("{6C7C52C4-623D-11D3-8D8C-00002161471E}"));
    hklm.Write(client, "SystemVersion", RegValue::String("5.0.0.0"));
  }
  test::SysInfoDaemon daemon;
  ASSERT_TRUE(daemon.running());
  // The platform version check that each connection runs has tests of its own.
  test::SetUpdateAutomatico("1001", false);
  // The double server listens on the port written into the key's registry.
  auto server = std::make_unique<test::DoubleServer>(port);
  ASSERT_TRUE(server->listening());

  TfrmLogOn controller(ThisThreadLoop(), Interactive());
  controller.FormCreate();
  ASSERT_NE(controller.ExistsKey("1001"), nullptr);
  std::shared_ptr<TKeyInfoLogOn> session = controller.KeySession("1001");

  // The first check finds that the socket type works and remembers it.
  int32_t state = 0;
  EXPECT_TRUE(session->StateOfHL(state));
  EXPECT_EQ(state, 13);
  // The check records in DefaultConnChecked.ini that a type was assigned (1), with the configured
  // default type (0).
  IniFile checked(root_ / "var/lib/Orvex/1001/DefaultConnChecked.ini");
  EXPECT_EQ(checked.ReadInteger("Connection", "DataConnTypeAssigned", 0), 1);
  EXPECT_EQ(checked.ReadInteger("Connection", "DataConnTypeDefault", -1), 0);
  // The caches are cleared so that the gateway reads the key's record again, which now holds type
  // 2 instead of the 0 written above.
  TOvSysInfoStub::ClearCaches();
  EXPECT_EQ(TOvSysInfoGateWay::SysClientNewInstance("1001")->ConnectionInfo().DataConnType(), 2);
  // The server's version replaces the record's.
  EXPECT_EQ(session->SystemVersion(), "5.1.0.12");
  EXPECT_TRUE(session->HasServerSession());

  // The server goes: the next read of the session fails, the state check
  // reports it and the controller announces it once.
  server.reset();
  // Once the server is destroyed, reading the session gives nullptr and the key state becomes 1.
  EXPECT_EQ(session->SvrSession(), nullptr);
  EXPECT_EQ(session->KeyState(), 1);
  MainLoop& loop = ThisThreadLoop();
  auto balloon_with = [&](const std::string& text) {
    // The predicate copies `text` because it is called after balloon_with has returned; it reaches
    // balloons_ through the captured `this`.
    return [&, text] {
      for (const std::string& b : balloons_) {
        if (b.find(text) != std::string::npos) return true;
      }
      return false;
    };
  };
  // The lost-server balloon puts the key on a line of its own after "\r\n".
  loop.RunUntil(balloon_with("No es posible establecer la conexión con el servidor de componentes: \r\n1001"),
                MainLoop::Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(balloon_with("No es posible establecer")()) << (balloons_.empty() ? "" : balloons_.back());

  // It comes back: the state check reconnects, the logged-on programs are
  // told and the return is announced.
  auto program = std::make_shared<TLogonProbe>();
  // The probe is registered before the server returns, so it is among the programs told about the
  // reconnect.
  session->AddClient(program);
  server = std::make_unique<test::DoubleServer>(port);
  ASSERT_TRUE(server->listening());
  EXPECT_TRUE(session->StateOfHL(state));
  EXPECT_EQ(state, 13);
  // The reconnect sends each registered program one status, 0.
  EXPECT_EQ(program->statuses, std::vector<int32_t>{0});
  loop.RunUntil(balloon_with("Conexión restablecida con el servidor de componentes."),
                MainLoop::Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(balloon_with("Conexión restablecida")());
}

TEST_F(ControllerTest, WhenEveryConnectionTypeFailsTheRecordKeepsItsType) {
  Key("1001", true);
  {
    Registry hklm(RootKey::kLocalMachine);
    const std::string client = "Software\\Orvex\\Velmo\\1001\\Client";
    hklm.Write(client, "DataCompName", RegValue::String("127.0.0.1"));
    // Type 1 is configured, but nothing listens on the port, so every type fails.
    hklm.Write(client, "DataConnType", RegValue::Dword(1));
    hklm.Write(client, "DataPort", RegValue::Dword(test::FreeLoopbackPort()));  // nobody listens
    hklm.Write(client, "DataTimeout", RegValue::Dword(2000));
  }
  test::SysInfoDaemon daemon;
  TfrmLogOn controller(ThisThreadLoop(), TfrmLogOn::Options{});
  controller.FormCreate();
  ASSERT_NE(controller.ExistsKey("1001"), nullptr);
  int32_t state = 0;
  EXPECT_FALSE(controller.KeySession("1001")->StateOfHL(state));
  EXPECT_EQ(state, 1);
  TOvSysInfoStub::ClearCaches();
  // After a failed check the record keeps type 1, and no assignment (0) is written.
  EXPECT_EQ(TOvSysInfoGateWay::SysClientNewInstance("1001")->ConnectionInfo().DataConnType(), 1);
  IniFile checked(root_ / "var/lib/Orvex/1001/DefaultConnChecked.ini");
  EXPECT_EQ(checked.ReadInteger("Connection", "DataConnTypeAssigned", 0), 0);
}

// A process id no program holds any more.
pid_t EndedProcess() {
  // The child exits at once and the parent reaps it with waitpid, so the returned id names neither
  // a running process nor a zombie.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(ControllerTest, TheCleaningPassReleasesTheLogonsOfProgramsThatEnded) {
  Key("1001", true);
  test::SysInfoDaemon daemon;
  // How often this process's log says a program's window is gone.
  auto anomalies = [] {
    // The log is scanned for each occurrence of the anomaly line, resuming one character past the
    // last match.
    const std::string log = test::ReadFile(LogFile().GetLogFile());
    size_t n = 0;
    for (size_t at = log.find("Se detectó una anomalía en la aplicación Pólizas"); at != std::string::npos;
         at = log.find("Se detectó una anomalía en la aplicación Pólizas", at + 1)) {
      ++n;
    }
    return n;
  };
  // The same scenario runs once with an interactive user and once without.
  for (bool interactive : {true, false}) {
    const size_t before = anomalies();
    TfrmLogOn::Options options = interactive ? Interactive() : TfrmLogOn::Options{};
    // A 20 ms cleaning interval makes the pass repeat quickly enough for the wait below.
    options.cleaning_interval = std::chrono::milliseconds(20);
    TfrmLogOn controller(ThisThreadLoop(), options);
    controller.FormCreate();
    ASSERT_NE(controller.ExistsKey("1001"), nullptr);
    TKeyInfoLogOn& key = *controller.KeySession("1001");
    std::vector<std::shared_ptr<TLogonProbe>> programs(3, nullptr);
    for (auto& program : programs) program = std::make_shared<TLogonProbe>();
    // The three probes cover a running process, an ended process and a program that gave no window
    // (0).
    programs[0]->app_handle = getpid();         // runs
    programs[1]->app_handle = EndedProcess();   // gone
    programs[2]->app_handle = 0;                // gave no window
    for (const auto& program : programs) key.AddClient(program);
    // The pass at start may have run already: a window nobody could read
    // enables the timer again.
    controller.PostMessage(kMsgEnableCleaning);
    EXPECT_TRUE(ThisThreadLoop().RunUntil([&] { return anomalies() > before; },
                                          MainLoop::Clock::now() + std::chrono::seconds(30)));
    // Only with a user at the desk is the logon released.
    EXPECT_EQ(key.LogOnCount(), interactive ? 2 : 3);
    EXPECT_EQ(programs[1]->dropped, interactive);
    EXPECT_FALSE(programs[0]->dropped);
    EXPECT_FALSE(programs[2]->dropped);
  }
}

TEST_F(ControllerTest, AFailedPlatformCheckClosesTheProgramOnceTheUserAgrees) {
  Key("1001", true);
  test::SysInfoDaemon daemon;
  MessageBus bus(ThisThreadLoop());
  bus.Open("velmocli");
  // The logged-on program is this one: its window hears the quit.
  AppWindow window(ThisThreadLoop());
  window.Open();
  int quits = 0;
  window.OnQuit([&] { ++quits; });
  // The user's answer decides the outcome: No leaves the program running, Yes closes it and sends
  // one quit to its window.
  for (auto [answer, closes] : {std::pair{UiAnswer::kNo, false}, std::pair{UiAnswer::kYes, true}}) {
    // ScriptedUi supplies the single answer that the confirmation question takes.
    SetUi(std::make_unique<ScriptedUi>(std::vector<UiAnswer>{answer}));
    bool closed = false;
    TfrmLogOn::Options options = Interactive();
    options.close_program = [&] { closed = true; };
    options.bus = &bus;
    TfrmLogOn controller(ThisThreadLoop(), options);
    controller.FormCreate();
    ASSERT_NE(controller.ExistsKey("1001"), nullptr);
    auto program = std::make_shared<TLogonProbe>();
    // The probe's handle is this test's window, so the quit sent to the program's window is
    // counted here.
    program->app_handle = window.Handle();
    controller.KeySession("1001")->AddClient(program);
    controller.PostMessage(kMsgPlatformCheckFailed);
    // A refusal is awaited for a moment only: nothing is to happen.
    ThisThreadLoop().RunUntil([&] { return closed && quits == 1; },
                              MainLoop::Clock::now() + (closes ? std::chrono::seconds(30) : std::chrono::seconds(1)));
    EXPECT_EQ(closed, closes);
    EXPECT_EQ(quits, closes ? 1 : 0);
  }
  // HeadlessUi is restored so that no scripted answer remains for what follows.
  SetUi(std::make_unique<HeadlessUi>());

  // Without a user it closes at once.
  bool closed = false;
  // Options without interactive make the failed check close the program without asking, even
  // without FormCreate or a registered program.
  TfrmLogOn::Options options;
  options.close_program = [&] { closed = true; };
  TfrmLogOn controller(ThisThreadLoop(), options);
  controller.PostMessage(kMsgPlatformCheckFailed);
  ThisThreadLoop().RunUntil([&] { return closed; }, MainLoop::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace orvex
