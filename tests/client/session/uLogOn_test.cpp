// The logon object end to end: the controller discovering key 1001 through
// the real OvSysInfo, the application-server double checking the user's
// encrypted password, the user, the company session and the process
// validation, called by name as module programs call them.
#include "client/session/uLogOn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client/data/uDataRequest.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/ufrmSplash.h"
#include "client/session/ufrmLogOn.h"
#include "client/session/velmocli_program.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset_persist.h"
#include "platform/main_loop.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// installation_ holds the application-server double, the sysinfo daemon and the controller; the
// members after it are references into it, so they are bound only after it has been built. logon_
// is the test's main logon.
class LogOnTest : public ::testing::Test {
 protected:
  // logon_ is released in the destructor body, before any member, the installation included, is
  // destroyed.
  ~LogOnTest() override { logon_.reset(); }

  // LogServerUserEx by name, as a module program calls it.
  bool LogOnAs(TLogOn& logon, const std::string& user, const Variant& password, const std::string& company,
               int module, int process, std::string& err) {
    // error starts as empty text and receives the refusal reason through the by-reference last
    // argument.
    Variant error{std::string()};
    // Arguments in order: key "1001", 0, user, password, company, application name, 4242, module,
    // process and the error out-parameter.
    const bool ok = CallByName(logon, "LogServerUserEx", DISPATCH_METHOD,
                               {Variant("1001"), Variant::I4(0), Variant(user), password, Variant(company),
                                Variant("Contabilidad"), Variant::I4(4242), Variant::I4(module), Variant::I4(process),
                                Variant::ByRef(&error)})
                        .ToBool();
    err = error.ToText();
    return ok;
  }
  // MakeLogOn returns a dispatch object; the cast gives null if it is not a TLogOn.
  std::shared_ptr<TLogOn> NewLogOn() { return std::dynamic_pointer_cast<TLogOn>(MakeLogOn()); }
  // LogState values seen in these tests: 0 after a good logon, 1 after DropInterface, 12 after a
  // cancelled dialog and 14 when the process is refused.
  int32_t State(TLogOn& logon) { return CallByName(logon, "LogState", DISPATCH_PROPERTYGET).ToInt32(); }
  // Calls counts how often the server double received the named method.
  int Calls(const std::string& method) const { return installation_.Calls(method); }
  std::string Log() const { return installation_.Log(); }

  test::SessionOnDouble installation_;
  AppServerDouble& server_ = installation_.server;
  std::unique_ptr<test::SysInfoDaemon>& daemon_ = installation_.daemon;
  std::unique_ptr<TfrmLogOn>& controller_ = installation_.controller;
  std::shared_ptr<TLogOn> logon_;
};

// This test covers the full path. The user logs on, and the user, session and key are read through
// properties. A second logon is then refused locally, and DropInterface unregisters the logon and
// logs the user out.
TEST_F(LogOnTest, AUserLogsOnToACompanyAndAProcessAndDropInterfaceUndoesIt) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  std::string err;
  ASSERT_TRUE(LogOnAs(*logon_, "ORVEX\\ANA", Variant("ana2026"), "01", 10002, 10157, err)) << err << Log();
  EXPECT_EQ(State(*logon_), 0);
  EXPECT_EQ(CallByName(*logon_, "ModuleNumber", DISPATCH_PROPERTYGET).ToInt32(), 10002);
  EXPECT_EQ(CallByName(*logon_, "AppTitle", DISPATCH_PROPERTYGET).ToText(), "Pólizas contables");
  DispatchPtr user = CallByName(*logon_, "ActiveUser", DISPATCH_PROPERTYGET).ToDispatch();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(CallByName(*user, "FullName", DISPATCH_PROPERTYGET).ToText(), "Ana Martínez");
  DispatchPtr session = CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET).ToDispatch();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(CallByName(*session, "CompanyID", DISPATCH_PROPERTYGET).ToText(), "01");
  EXPECT_EQ(CallByName(*logon_, "HLNumber", DISPATCH_PROPERTYGET).ToText(), "1001");
  std::shared_ptr<TKeyInfoLogOn> key = controller_->KeySession("1001");
  EXPECT_EQ(key->LogOnCount(), 1);
  // The test drops its references to the user and the session before the logon is dropped.
  user.reset();
  session.reset();

  // A second logon on the same object is refused without asking the server.
  const size_t calls = server_.calls().size();
  // Comparing the call count before and after shows that the refusal never reaches the server.
  EXPECT_FALSE(LogOnAs(*logon_, "ORVEX\\ANA", Variant("ana2026"), "01", 10002, 10157, err));
  EXPECT_EQ(server_.calls().size(), calls);
  EXPECT_NE(Log().find("TLogOn.LogServer: LogState Broken or Ok. Salida"), std::string::npos);

  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
  EXPECT_EQ(State(*logon_), 1);
  EXPECT_EQ(key->LogOnCount(), 0);
  // After DropInterface the logon no longer has a user, so ActiveUser reads as VT_EMPTY.
  EXPECT_EQ(CallByName(*logon_, "ActiveUser", DISPATCH_PROPERTYGET).vt(), VT_EMPTY);
  EXPECT_GE(Calls("LogOut"), 1);
}

TEST_F(LogOnTest, DataRequestsApplyAndProcessesGoThroughTheCompanySession) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  std::string err;
  ASSERT_TRUE(LogOnAs(*logon_, "ORVEX\\ANA", Variant("ana2026"), "01", 10002, 10157, err)) << err;
  // The descriptor comes from the company session; every data call below must send it to the
  // server as its first argument.
  const std::string descriptor =
      CallByName(*CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET).ToDispatch(), "ClientDescriptor",
                 DISPATCH_PROPERTYGET)
          .ToText();

  TXMLGetData request;
  request.SetLogicalComponentName("POLIZAS");
  Variant data;
  // GetData returns an empty Variant on success and hands the recordset back through the
  // by-reference second argument; the double holds two rows for POLIZAS.
  EXPECT_TRUE(CallByName(*logon_, "GetData", DISPATCH_METHOD, {Variant(request.ToXML()), Variant::ByRef(&data)})
                  .IsEmpty());
  auto rows = std::dynamic_pointer_cast<Recordset>(data.ToDispatch());
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->RecordCount(), 2u);

  // last starts at -1 and is passed by reference as Apply's fourth argument.
  Variant last = Variant::I4(-1);
  EXPECT_TRUE(CallByName(*logon_, "Apply", DISPATCH_METHOD,
                         {Variant("POLIZAS"), data, Variant::I4(0), Variant::ByRef(&last)})
                  .IsEmpty());
  Variant output;
  EXPECT_TRUE(CallByName(*logon_, "Execute", DISPATCH_METHOD,
                         {Variant("POLIZAS\\CIERRE"), Variant("parametros"), Variant::ByRef(&output)})
                  .IsEmpty());
  // Each call carried the session's descriptor first.
  for (const char* method : {"GetData", "Apply", "Execute"}) {
    // seen makes sure each method reached the server at least once; otherwise the inner check
    // would pass without testing anything.
    bool seen = false;
    for (const AppServerCall& call : server_.calls()) {
      if (call.method == method) {
        seen = true;
        EXPECT_EQ(call.args[0].ToText(), descriptor) << method;
      }
    }
    EXPECT_TRUE(seen) << method;
  }
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
  EXPECT_EQ(server_.calls().back().method, "LogOut");
}

// ADMIN and ANA share key 1001. Dropping ANA's logon adds exactly one LogOut, and the key's user
// list loses ANA while ADMIN stays connected until the end.
TEST_F(LogOnTest, AProgramThatLeavesLogsItsUserOutWhileAnotherKeepsTheKeyConnected) {
  ASSERT_TRUE(daemon_->running());
  std::shared_ptr<TLogOn> admin = NewLogOn();
  std::string err;
  ASSERT_TRUE(LogOnAs(*admin, "ORVEX\\ADMIN", Variant("admin"), "01", 10002, 10157, err)) << err;
  logon_ = NewLogOn();
  ASSERT_TRUE(LogOnAs(*logon_, "ORVEX\\ANA", Variant("ana2026"), "01", 10002, 10157, err)) << err;
  const int logouts = Calls("LogOut");
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
  EXPECT_EQ(Calls("LogOut"), logouts + 1);
  const Variant users =
      CallByName(*controller_->KeySession("1001")->LogonAdmin(), "LoggedUsers", DISPATCH_METHOD);
  ASSERT_TRUE(users.IsArray());
  for (const Variant& user : users.Array().elements) EXPECT_EQ(user.ToText().find("ANA"), std::string::npos);
  CallByName(*admin, "DropInterface", DISPATCH_METHOD);
}

// A missing password sends an empty Variant. An empty error_start matches any text, since
// err.rfind("", 0) is always 0. state is checked only when it is 14.
struct ErrorCase {
  const char* what;
  const char* user;
  std::optional<std::string> password;
  const char* company;
  int module;
  int process;
  int32_t state;
  const char* error_start;  // the start of the error text; nullptr: not checked
};

// Each case uses a fresh logon. No refusal may leave a user behind or register a logon with key
// 1001.
TEST_F(LogOnTest, EachRefusalSaysWhy) {
  ASSERT_TRUE(daemon_->running());
  const ErrorCase cases[] = {
      {"usuario desconocido", "ORVEX\\NADIE", "x", "01", 10002, 10157, 13, ""},
      {"contraseña errónea", "ORVEX\\ANA", "mala", "01", 10002, 10157, 13, ""},
      {"sin nombre de usuario", "ORVEX\\", "ana2026", "01", 10002, 10157, 13, "Falta ingresar nombre de usuario."},
      {"empresa ajena", "ORVEX\\ANA", "ana2026", "02", 10002, 10157, 0, nullptr},
      {"proceso negado", "ORVEX\\ANA", "ana2026", "01", 10003, 10262, 14, nullptr},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<TLogOn> logon = NewLogOn();
    std::string err;
    EXPECT_FALSE(LogOnAs(*logon, c.user, c.password ? Variant(*c.password) : Variant(), c.company, c.module,
                         c.process, err));
    if (c.error_start) {
      EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
    }
    EXPECT_EQ(CallByName(*logon, "ActiveUser", DISPATCH_PROPERTYGET).vt(), VT_EMPTY);
    if (c.state == 14) {
      EXPECT_EQ(State(*logon), 14);
    }
    EXPECT_EQ(controller_->KeySession("1001")->LogOnCount(), 0);
  }
}

// Key 9999 is unknown to the controller, so the logon stops before validating the user and logs
// that fKeyInfoLO is unassigned.
TEST_F(LogOnTest, AnUnknownKeyIsRefusedAtOnce) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  Variant error{std::string()};
  EXPECT_FALSE(CallByName(*logon_, "LogServerUserEx", DISPATCH_METHOD,
                          {Variant("9999"), Variant::I4(0), Variant("ORVEX\\ANA"), Variant("ana2026"), Variant("01"),
                           Variant("Contabilidad"), Variant::I4(1), Variant::I4(10002), Variant::I4(10157),
                           Variant::ByRef(&error)})
                   .ToBool());
  EXPECT_NE(Log().find("TLogOn.LogServer: fKeyInfoLO no asignado"), std::string::npos);
  EXPECT_EQ(Calls("IsValidUser"), 0);
}

TEST_F(LogOnTest, NoModuleMeansNoProcessValidationAndTheTableNamesTheModule) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  std::string err;
  // -1: logged on once the user and the company are good. A user without
  // a domain on a server in system mode 1 is of the domain "ORVEX".
  EXPECT_TRUE(LogOnAs(*logon_, "ANA", Variant("ana2026"), "01", -1, 10157, err)) << err;
  // With module -1 the logon succeeds but is not counted by the key session.
  EXPECT_EQ(controller_->KeySession("1001")->LogOnCount(), 0);  // not registered as an application
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);

  // The process table's module replaces the caller's: 10157 belongs to 10002.
  std::shared_ptr<TLogOn> other = NewLogOn();
  // The caller passes module 3, but process 10157 belongs to 10002, so ModuleNumber reads 10002.
  EXPECT_TRUE(LogOnAs(*other, "ORVEX\\ANA", Variant("ana2026"), "01", 3, 10157, err)) << err;
  EXPECT_EQ(CallByName(*other, "ModuleNumber", DISPATCH_PROPERTYGET).ToInt32(), 10002);
  CallByName(*other, "DropInterface", DISPATCH_METHOD);
}

// ADMIN may switch to company 02, while the refused 77 leaves the session on 02.
TEST_F(LogOnTest, ChangingToARefusedCompanyKeepsTheCurrentOne) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  std::string err;
  ASSERT_TRUE(LogOnAs(*logon_, "ORVEX\\ADMIN", Variant("admin"), "01", 10002, 10157, err)) << err;
  Variant error{std::string()};
  EXPECT_TRUE(CallByName(*logon_, "ChangeCompany", DISPATCH_METHOD, {Variant("02"), Variant::ByRef(&error)}).ToBool());
  DispatchPtr session = CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET).ToDispatch();
  EXPECT_EQ(CallByName(*session, "CompanyID", DISPATCH_PROPERTYGET).ToText(), "02");
  EXPECT_FALSE(
      CallByName(*logon_, "ChangeCompany", DISPATCH_METHOD, {Variant("77"), Variant::ByRef(&error)}).ToBool());
  session = CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET).ToDispatch();
  EXPECT_EQ(CallByName(*session, "CompanyID", DISPATCH_PROPERTYGET).ToText(), "02");
  session.reset();
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
}

// LogServerVelmoAdminEx admits ADMIN to a session whose CompanyID is "-1" and refuses ANA, who
// then has no session.
TEST_F(LogOnTest, AnAdministratorLogsOnToTheAdministratorSessionAndAUserCannot) {
  ASSERT_TRUE(daemon_->running());
  for (auto [user, password, allowed] : {std::tuple{"ORVEX\\ADMIN", "admin", true}, std::tuple{"ORVEX\\ANA", "ana2026", false}}) {
    SCOPED_TRACE(user);
    std::shared_ptr<TLogOn> logon = NewLogOn();
    Variant error{std::string()};
    const bool ok = CallByName(*logon, "LogServerVelmoAdminEx", DISPATCH_METHOD,
                               {Variant("1001"), Variant::I4(0), Variant(user), Variant(password), Variant("Admin"),
                                Variant::I4(9), Variant::I4(-1), Variant::I4(-1), Variant::ByRef(&error)})
                        .ToBool();
    EXPECT_EQ(ok, allowed) << error.ToText();
    DispatchPtr session = DispatchOf(CallByName(*logon, "ActiveSession", DISPATCH_PROPERTYGET));
    if (allowed) {
      ASSERT_NE(session, nullptr);
      EXPECT_EQ(CallByName(*session, "CompanyID", DISPATCH_PROPERTYGET).ToText(), "-1");
    } else {
      EXPECT_EQ(session, nullptr);
    }
    session.reset();
    CallByName(*logon, "DropInterface", DISPATCH_METHOD);
  }
}

// The logon runs in a child process as a throwaway operating-system user. Return codes 4, 1, 2 and
// 3 name the failing step: opening the server session, logging on, the session folder and GetData.
// 0 means all passed.
TEST_F(LogOnTest, AnOrdinaryUserWalksTheRoadWithFoldersOfItsOwn) {
  if (!test::ThrowawayUser::Available()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  test::ThrowawayUser user("road");
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(daemon_->running());
  ASSERT_NE(controller_->ExistsKey("1001"), nullptr);  // discovery ends before the fork
  // The installation root is opened to 0755 so that the other user can reach it.
  fs::permissions(installation_.root.path(), fs::perms(0755));
  const std::string client = "Software\\Orvex\\Velmo\\1001\\Client";
  Registry(RootKey::kLocalMachine).Write(client, "DataCompName", RegValue::String("localhost"));
  const int status = user.RunAs([&] {
    // The child starts with a fresh log file and empty sysinfo caches instead of the state it
    // copied from the parent.
    ResetLogFileForTests();
    TOvSysInfoStub::ClearCaches();
    test::SetUpdateAutomatico("1001", false);  // the user's own setting
    // Connected to another computer than the record names: the record would
    // point every user there, which only an administrator may do.
    int32_t state = 0;
    if (!controller_->KeySession("1001")->OpenSvrSession("127.0.0.1", state)) return 4;
    std::shared_ptr<TLogOn> logon = NewLogOn();
    std::string err;
    LogonRequest request;
    request.hl_number = "1001";
    request.user_name = "ORVEX\\ANA";
    request.password = "ana2026";
    request.company_id = "01";
    request.module_number = 10002;
    request.process_number = 10157;
    if (!logon->LogServer(request, err)) return 1;
    const std::string folder =
        CallByName(*logon->ActiveSession(), "SessionDir", DISPATCH_PROPERTYGET).ToText();
    struct stat st {};
    // The session folder must exist and belong to the user id the child runs as.
    if (folder.empty() || stat(folder.c_str(), &st) != 0 || st.st_uid != getuid()) return 2;
    Variant data;
    // This request asks for a compressed result; success only means some data came back.
    logon->GetData("<GetData LogicalComponentName=\"POLIZAS\" CompressResult=\"S\"/>", data);
    if (data.IsEmpty()) return 3;
    logon->DropInterface();
    return 0;
  });
  EXPECT_EQ(status, 0);
  std::optional<RegValue> kept = Registry(RootKey::kLocalMachine).Read(client, "DataCompName");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "localhost");
}

// Both notifications are logged with the key and the code; the text arguments do not appear in the
// checked lines.
TEST_F(LogOnTest, TheLogonAlsoNotifiesTheKeysWorkstationsWithTheCodeOnly) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  std::string err;
  ASSERT_TRUE(LogOnAs(*logon_, "ORVEX\\ANA", Variant("ana2026"), "01", 10002, 10157, err)) << err;
  CallByName(*logon_, "BroadcastNotification", DISPATCH_METHOD, {Variant::I4(5), Variant("no se usa")});
  CallByName(*logon_, "SendNotification", DISPATCH_METHOD, {Variant("PC2"), Variant::I4(8), Variant("tampoco")});
  EXPECT_NE(Log().find("TfrmLogOn.Broadcast aHLNumber : 1001 Msg: 5"), std::string::npos) << Log();
  EXPECT_NE(Log().find("TfrmLogOn.SendMsg aHLNumber : 1001 TerminalName : PC2 Msg : 8"), std::string::npos);
  // The logon's own members keep their numbers.
  EXPECT_EQ(logon_->GetIDOfName("LogServerUser"), 1);
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
}

// LogWebCompany before LogWebUser fails with "No hay usuario logueado". Then user, company and
// application succeed in that order, and process 10262 of module 10003 is refused.
TEST_F(LogOnTest, WebLogonsGoInTheirOrder) {
  ASSERT_TRUE(daemon_->running());
  logon_ = NewLogOn();
  Variant error{std::string()};
  EXPECT_FALSE(CallByName(*logon_, "LogWebCompany", DISPATCH_METHOD, {Variant("01"), Variant::ByRef(&error)}).ToBool());
  EXPECT_EQ(error.ToText(), "No hay usuario logueado");
  EXPECT_TRUE(CallByName(*logon_, "LogWebUser", DISPATCH_METHOD,
                         {Variant("1001"), Variant("ORVEX\\ANA"), Variant("web1"), Variant("ana2026"),
                          Variant::ByRef(&error)})
                  .ToBool())
      << error.ToText();
  EXPECT_TRUE(CallByName(*logon_, "LogWebCompany", DISPATCH_METHOD, {Variant("01"), Variant::ByRef(&error)}).ToBool())
      << error.ToText();
  EXPECT_TRUE(CallByName(*logon_, "LogWebApp", DISPATCH_METHOD,
                         {Variant::I4(10002), Variant::I4(10157), Variant::ByRef(&error)})
                  .ToBool())
      << error.ToText();
  EXPECT_FALSE(CallByName(*logon_, "LogWebApp", DISPATCH_METHOD,
                          {Variant::I4(10003), Variant::I4(10262), Variant::ByRef(&error)})
                   .ToBool());
  EXPECT_EQ(error.ToText(), "No tiene permiso de acceso al proceso");
  // FindUser is given the user name with the web suffix "web1" appended.
  EXPECT_TRUE(CallByName(*logon_, "FindUser", DISPATCH_METHOD,
                         {Variant("1001"), Variant("ORVEX\\ANAweb1"), Variant::Bool(false)})
                  .ToBool());
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
}

// A logon dialog whose user acts from a script: each step runs when the
// dialog waits for the user; the pages shown are recorded.
class ScriptedSplash : public TSplashView {
 public:
  using Step = std::function<void(TfrmSplash&)>;
  // pages is held by reference and must outlive the view; the fixture's pages_ does.
  ScriptedSplash(std::vector<Step> steps, std::vector<int>& pages) : steps_(std::move(steps)), pages_(pages) {}
  void ShowPage(SplashStep page) override { pages_.push_back(page); }
  // Steps run in order until the dialog finishes, and any left over are skipped. If the script
  // runs out first, Cancel ensures Run never returns with the dialog still open.
  void Run(TfrmSplash& dialog) override {
    for (size_t i = 0; i < steps_.size() && !dialog.Finished(); ++i) steps_[i](dialog);
    if (!dialog.Finished()) dialog.Cancel();  // the script ran out: the user gives up
  }

 private:
  std::vector<Step> steps_;
  std::vector<int>& pages_;
};

class LogOnDialogTest : public LogOnTest {
 protected:
  void SetUp() override {
    // Without the virtual X display the dialog tests are skipped; DISPLAY then makes the logon act
    // as if a user sits at the desk.
    if (x_.display().empty()) GTEST_SKIP() << "no se pudo iniciar Xvfb";
    setenv("DISPLAY", x_.display().c_str(), 1);  // a user at the desk
  }
  // TearDown clears DISPLAY and the dialog factory so later tests get no scripted dialog.
  void TearDown() override {
    unsetenv("DISPLAY");
    TLogOn::SetDialogFactory(nullptr);
  }
  void Script(std::vector<ScriptedSplash::Step> steps) {
    // steps is captured by value, so every dialog the logon creates replays the whole script.
    TLogOn::SetDialogFactory([this, steps] {
      return std::make_unique<TfrmSplash>(std::make_unique<ScriptedSplash>(steps, pages_));
    });
  }
  // LogServerUser: no password, so the dialog asks.
  bool LogOnAsking(TLogOn& logon, const std::string& user, const std::string& company) {
    return CallByName(logon, "LogServerUser", DISPATCH_METHOD,
                      {Variant("1001"), Variant::I4(0), Variant(user), Variant(company), Variant("Contabilidad"),
                       Variant::I4(7), Variant::I4(10002), Variant::I4(10157)})
        .ToBool();
  }

  test::XServer x_;
  std::vector<int> pages_;
};

// Step 1's wrong password shows one message and stays on the user page. Step 2's right password
// moves to the company page, and step 3 accepts the first company, "01". The pages recorded are
// therefore user, user, company.
TEST_F(LogOnDialogTest, TheUserTypesNameAndPasswordAndChoosesTheCompany) {
  ASSERT_TRUE(daemon_->running());
  int wrong_tries = 0;
  Script({
      [&](TfrmSplash& d) {  // user page: a wrong password first
        d.domain = "ORVEX";
        d.user = "ANA";
        d.password = "equivocada";
        d.Next();
        wrong_tries = static_cast<int>(d.shown_messages.size());
      },
      [](TfrmSplash& d) {  // back on the user page
        d.password = "ana2026";
        d.Next();
      },
      [](TfrmSplash& d) { d.Next(); },  // company page: the first company is selected
  });
  logon_ = NewLogOn();
  // The empty user name and company "-1" make the dialog ask for both.
  ASSERT_TRUE(LogOnAsking(*logon_, "", "-1")) << Log();
  EXPECT_EQ(wrong_tries, 1);
  EXPECT_EQ(pages_, (std::vector<int>{kStepUser, kStepUser, kStepCompany}));
  DispatchPtr session = CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET).ToDispatch();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(CallByName(*session, "CompanyID", DISPATCH_PROPERTYGET).ToText(), "01");
  session.reset();
  // The choices are remembered for the next time.
  TOvSysInfoStub::ClearCaches();
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance("1001");
  EXPECT_EQ(client->CUConfig().UltimoAccesoUsuario(), "ANA");
  EXPECT_EQ(client->CUConfig().UltimoAccesoEmpresa(), "01");
  CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
}

// A cancelled dialog makes the logon fail with state 12 before the server is asked to validate any
// user.
TEST_F(LogOnDialogTest, ACancelledDialogLeavesTheLogonCancelled) {
  ASSERT_TRUE(daemon_->running());
  Script({[](TfrmSplash& d) { d.Cancel(); }});
  logon_ = NewLogOn();
  EXPECT_FALSE(LogOnAsking(*logon_, "", "-1"));
  EXPECT_EQ(State(*logon_), 12);
  EXPECT_EQ(Calls("IsValidUser"), 0);
}

}  // namespace
}  // namespace orvex
