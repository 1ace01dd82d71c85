// The user, its company sessions and the key session's users, end to end:
// the real OvSysInfo serving key 1001 (data server: the application-server
// double on loopback, socket type), the double checking encrypted passwords
// against the salted digests it keeps, and the real files of the key.
#include "client/session/uUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "client/session/controller_messages.h"
#include "client/session/uClientSession.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/velmocli_program.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

class UsersTest : public ::testing::Test {
 protected:
  UsersTest() {
    // The callback keeps every message code the session posts, so a test can count them; the retry
    // test expects one kMsgStarting per failed attempt.
    session_ = TKeyInfoLogOn::Create("1001", [this](int m) { posted_.push_back(m); });
    // A no-op sleeper lets the retry loop in LogUser run without waiting; one test replaces it to
    // run a second logon during the wait.
    session_->SetRetrySleeper([](int) {});
  }
  // The destructor body runs before the members are destroyed, so the application-server double
  // and the daemon still exist when the key session is dropped.
  ~UsersTest() override {
    if (session_) session_->DropInterface();
    session_.reset();
  }

  // The second argument is always "7", which becomes part of the logon id ("ORVEX\\ANA" gives
  // "ORVEX\\ANA7A"). The downcast yields nullptr both for a refused logon and for a result that is
  // not a TUser.
  std::shared_ptr<TUser> LogUser(const std::string& user, const std::string& password, std::string& error) {
    return std::dynamic_pointer_cast<TUser>(session_->LogUser(user, "7", password, false, error));
  }
  // Counts how many times the double received `method`; the tests call ClearCalls first when they
  // want to count only what follows.
  int Calls(const std::string& method) const { return installation_.Calls(method); }
  std::string Log() const { return installation_.Log(); }

  // Users need no controller: the key session is made here.
  test::SessionOnDouble installation_{appserver::LoadFixture(appserver::SampleFixtureFiles()), false};
  // These references are declared after installation_, so they are bound only once it has been
  // constructed.
  test::TempRoot& root_ = installation_.root;
  AppServerDouble& server_ = installation_.server;
  std::unique_ptr<test::SysInfoDaemon>& daemon_ = installation_.daemon;
  std::vector<int> posted_;
  std::shared_ptr<TKeyInfoLogOn> session_;
};

TEST_F(UsersTest, StartUpChecksTheEncryptedPasswordOnTheServer) {
  ASSERT_TRUE(daemon_->running());
  std::string error;
  std::shared_ptr<TUser> ana = LogUser("ORVEX\\ANA", "ana2026", error);
  ASSERT_NE(ana, nullptr) << error;
  EXPECT_EQ(ana->LogOnID(), "ORVEX\\ANA7A");
  EXPECT_EQ(ana->UserID(), "2");
  EXPECT_EQ(ana->FullName(), "Ana Martínez");
  // After logon, the Password property reads back as an empty string through automation.
  EXPECT_EQ(CallByName(*ana, "Password", DISPATCH_PROPERTYGET).ToText(), "");
  // What went to the server is not the password.
  for (const AppServerCall& call : server_.calls()) {
    if (call.method == "IsValidUser") {
      EXPECT_NE(call.args[3].ToText(), "ana2026");
    }
  }
  // A successful logon is logged with the logon id and the code USU002.
  EXPECT_NE(Log().find("Se completó el proceso de logueo para ORVEX\\ANA7A (USU002)"), std::string::npos);

  // The three refusals are a password differing only in case, an unknown user, and an empty
  // password for an existing user. All three must give the same message.
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"ORVEX\\ANA", "ANA2026"}, {"ORVEX\\NADIE", "x"}, {"ORVEX\\ADMIN", ""}};
  for (const Case& c : refused) {
    error.clear();
    // Passing "8" gives the logon id suffix "8A", as in the ORVEX\\ADMIN8A log line checked below.
    EXPECT_EQ(std::dynamic_pointer_cast<TUser>(session_->LogUser(c.user, "8", c.password, false, error)), nullptr);
    EXPECT_NE(error.find("no existe o la contraseña no es válida"), std::string::npos) << c.user << ": " << error;
  }
  EXPECT_NE(Log().find("No fue posible completar el logueo para ORVEX\\ADMIN8A (USU003)"), std::string::npos);
  // The plain password must not appear anywhere in the log.
  EXPECT_EQ(Log().find("ana2026"), std::string::npos);
}

TEST_F(UsersTest, ALoggedUserIsReusedOnlyWithItsPassword) {
  std::string error;
  std::shared_ptr<TUser> ana = LogUser("ORVEX\\ANA", "ana2026", error);
  ASSERT_NE(ana, nullptr) << error;
  // A second logon with the right password returns the very same TUser object.
  EXPECT_EQ(LogUser("ORVEX\\ANA", "ana2026", error), ana);
  EXPECT_EQ(LogUser("ORVEX\\ANA", "", error), ana);  // the same session, no password given
  // A wrong-case password is refused even for a user already logged on, and the error carries
  // KLO028.
  EXPECT_EQ(LogUser("ORVEX\\ANA", "Ana2026", error), nullptr);
  EXPECT_NE(error.find("(KLO028)"), std::string::npos);
  // Only the first logon reached the server. The reuse, the empty-password call and the refusal
  // were all decided locally.
  EXPECT_EQ(Calls("IsValidUser"), 1);
  EXPECT_TRUE(ana->ValidatePassword("ana2026"));
  EXPECT_FALSE(ana->ValidatePassword("ANA2026"));
  // LoggedUsers returns an array of logon ids, and ANA's comes first.
  EXPECT_EQ(session_->LoggedUsers().Array().At({0}).ToText(), "ORVEX\\ANA7A");
}

TEST_F(UsersTest, LogUserTriesAgainWhileTheServerIsNotReady) {
  // Two queued "not ready" replies (2098) before success give three IsValidUser calls and two
  // kMsgStarting posts, one per failed attempt.
  server_.FailNext("IsValidUser", server_.MessageResult(2098, "IsValidUser"));
  server_.FailNext("IsValidUser", server_.MessageResult(2098, "IsValidUser"));
  std::string error;
  EXPECT_NE(LogUser("ORVEX\\ANA", "ana2026", error), nullptr) << error;
  EXPECT_EQ(Calls("IsValidUser"), 3);
  EXPECT_EQ(std::count(posted_.begin(), posted_.end(), kMsgStarting), 2);

  // Five attempts at most; another refusal stops at once.
  for (int i = 0; i < 6; ++i) server_.FailNext("IsValidUser", server_.MessageResult(2098, "IsValidUser"));
  // The calls are cleared so that the count below covers only the ADMIN logon.
  server_.ClearCalls();
  EXPECT_EQ(LogUser("ORVEX\\ADMIN", "admin", error), nullptr);
  // Six failures are queued, but only five calls are made. The attempt limit ends the logon, and
  // one queued failure is left unused.
  EXPECT_EQ(Calls("IsValidUser"), 5);
}

TEST_F(UsersTest, ALogonThatArrivesWhileOneWaitsIsRefused) {
  // A single failure forces exactly one retry, so the sleeper set below runs once.
  server_.FailNext("IsValidUser", server_.MessageResult(2098, "IsValidUser"));
  std::string nested_error;
  DispatchPtr nested;
  // The sleeper runs while the outer LogUser waits between attempts, so this nested logon arrives
  // while that logon is still in progress.
  session_->SetRetrySleeper([&](int) { nested = session_->LogUser("ORVEX\\ADMIN", "7", "admin", false, nested_error); });
  std::string error;
  EXPECT_NE(LogUser("ORVEX\\ANA", "ana2026", error), nullptr) << error;
  EXPECT_EQ(nested, nullptr);
  EXPECT_EQ(nested_error, "Ya hay un inicio de sesión en curso en la llave 1001; vuelva a intentarlo (KLO029)");
  // Once the first has ended, the second may come in.
  EXPECT_NE(session_->LogUser("ORVEX\\ADMIN", "7", "admin", false, error), nullptr) << error;
}

TEST_F(UsersTest, CompaniesMenusAndPermissions) {
  std::string error;
  std::shared_ptr<TUser> ana = LogUser("ORVEX\\ANA", "ana2026", error);
  ASSERT_NE(ana, nullptr) << error;
  server_.ClearCalls();
  // An id that is not among the user's companies is refused without any Login call to the server.
  EXPECT_EQ(ana->LogCompany("99", error), nullptr);  // not one of her companies
  EXPECT_EQ(Calls("Login"), 0);
  EXPECT_NE(error.find("no está entre las empresas del usuario ANA"), std::string::npos) << error;
  EXPECT_EQ(ana->LogCompany("  ", error), nullptr);

  std::shared_ptr<TClientSession> company = ana->LogCompany("01", error);
  ASSERT_NE(company, nullptr) << error;
  // Asking again for "01" returns the same session object, and Login stays at one call.
  EXPECT_EQ(ana->LogCompany("01", error), company);
  EXPECT_EQ(Calls("Login"), 1);
  EXPECT_EQ(company->Name(), "Empresa Demostración");

  EXPECT_TRUE(company->ValidateAction(1009));
  EXPECT_FALSE(company->ValidateAction(1010));
  EXPECT_TRUE(company->ValidateAction(3));

  Variant items;
  // The first call for module 10002 fetches two items. The repeat is answered without a server
  // call, and module 10003 costs one fetch that returns no rows, so there are two GetMenuItems
  // calls in all.
  company->GetMenuItems("", 10002, items);
  ASSERT_EQ(std::dynamic_pointer_cast<Recordset>(items.ToDispatch())->RecordCount(), 2u);
  company->GetMenuItems("", 10002, items);
  company->GetMenuItems("", 10003, items);  // none of it is open to her
  EXPECT_EQ(std::dynamic_pointer_cast<Recordset>(items.ToDispatch())->RecordCount(), 0u);
  EXPECT_EQ(Calls("GetMenuItems"), 2);

  // Each row gives the module and menu passed in and what ValidateApp must write back. The help
  // file follows the module: 10002 gives CONTA.CHM, 10003 gives INVEN.CHM and 51 gives INST_A.CHM.
  struct Case {
    int32_t module, menu;
    bool valid;
    const char* desc;
    const char* options;
    const char* help_file;
    int32_t help_id;
  } cases[] = {
      {10002, 10157, true, "Pólizas contables", "POLIZAS", "CONTA.CHM", 1000},  // 801: less 800, then 1 is 1000
      {10002, 10158, true, "Catálogo de cuentas", "CUENTAS", "CONTA.CHM", 2},
      {10003, 10262, false, "", "", "INVEN.CHM", 0},
      {10002, 12838, true, "", "2", "CONTA.CHM", 0},
      {10002, 12040, true, "", "", "CONTA.CHM", 0},
      {51, 12838, true, "", "2", "INST_A.CHM", 0},
  };
  for (const Case& c : cases) {
    // Every output is seeded with "x" or -5, so an output the call fails to write shows as a
    // mismatch. The refused 10262 row shows that the outputs are cleared yet the help file is
    // still filled.
    int32_t module = c.module, menu = c.menu, help_id = -5;
    std::string desc = "x", options = "x", help_file = "x";
    EXPECT_EQ(company->ValidateApp(module, menu, desc, options, help_file, help_id), c.valid) << c.menu;
    EXPECT_EQ(desc, c.desc) << c.menu;
    EXPECT_EQ(options, c.options) << c.menu;
    EXPECT_EQ(help_file, c.help_file) << c.menu;
    EXPECT_EQ(help_id, c.help_id) << c.menu;
  }

  std::string display, edit;
  EXPECT_TRUE(company->GetDelphiMask("CUENTA", display, edit, error));
  // The edit mask ends in ";1;_", the Delphi EditMask form of mask, save-literals flag and blank
  // character.
  EXPECT_EQ(display + " " + edit, "####-####-#### 0000-0000-0000;1;_");
  EXPECT_FALSE(company->GetDelphiMask("NADA", display, edit, error));
  EXPECT_EQ(error, "No existe la máscara NADA");
  // A second lookup of the same missing mask is also refused.
  EXPECT_FALSE(company->GetDelphiMask("NADA", display, edit, error));

  // The company directory lies under the key's Wrk folder: root/var/lib/Orvex/1001/Wrk/01.
  EXPECT_EQ(company->CompanyDir(), (root_ / "var/lib/Orvex/1001/Wrk/01").string());
  EXPECT_TRUE(fs::is_directory(company->SessionDir()));
  EXPECT_EQ(company->OLAPServerName(), "localhost");

  company->RemoveAppInfo(77);  // unknown: nothing happens
  // Adding an entry returns 0 and turns AppList into an array; removing that only entry leaves the
  // list empty.
  EXPECT_EQ(company->AddAppInfo(5, "Contabilidad", 2, 157), 0);
  EXPECT_TRUE(company->AppList().IsArray());
  company->RemoveAppInfo(5);
  EXPECT_TRUE(company->AppList().IsEmpty());

  // LogOffCompany keeps a session someone else holds.
  Variant handed = Variant::Dispatch(company);
  // While the local `company` still holds a reference, LogOffCompany leaves the session
  // registered.
  ana->LogOffCompany(handed);
  EXPECT_NE(ana->CompanyInterfaceof("01"), nullptr);
  // After the move, `handed` is the only outside holder, so the logoff removes the session and
  // sends one LogOut.
  handed = Variant::Dispatch(std::move(company));
  server_.ClearCalls();
  ana->LogOffCompany(handed);
  EXPECT_EQ(ana->CompanyInterfaceof("01"), nullptr);
  EXPECT_EQ(Calls("LogOut"), 1);
}

TEST_F(UsersTest, AdministratorPasswordAndLogOff) {
  std::string error;
  std::shared_ptr<TUser> admin = LogUser("ORVEX\\ADMIN", "admin", error);
  ASSERT_NE(admin, nullptr) << error;
  std::shared_ptr<TClientSession> dictionary = admin->LogAdministrator(error);
  ASSERT_NE(dictionary, nullptr) << error;
  // The administrator logon opens the dictionary session, whose company id is "-1".
  EXPECT_EQ(dictionary->CompanyID(), "-1");
  EXPECT_EQ(dictionary->Name(), "Diccionario Orvex");
  EXPECT_EQ(admin->LogAdministrator(error), dictionary);

  // ChangePassword requires the current password. Afterwards a fresh logon with the old one fails
  // and one with the new one succeeds.
  EXPECT_FALSE(admin->ChangePassword("mala", "nueva"));
  EXPECT_TRUE(admin->ChangePassword("admin", "nueva"));
  EXPECT_TRUE(admin->ValidatePassword("nueva"));
  std::string other_error;
  EXPECT_EQ(std::dynamic_pointer_cast<TUser>(session_->LogUser("ORVEX\\ADMIN", "9", "admin", false, other_error)),
            nullptr);
  ASSERT_NE(session_->LogUser("ORVEX\\ADMIN", "9", "nueva", false, other_error), nullptr) << other_error;

  // The key session drops the user when only its list and the caller hold
  // it; a registered logon keeps the server session (and the users) open.
  session_->AddClient(std::make_shared<Recordset>());
  Variant user = Variant::Dispatch(admin);
  Variant company = Variant::Dispatch(std::move(dictionary));
  session_->LogOffUser(user, company);
  // Two ADMIN logons exist ("7" and "9"), and this one is not dropped while the test still holds
  // it.
  EXPECT_EQ(session_->UserCount(), 2);  // the test still holds it
  user = Variant::Dispatch(std::move(admin));
  session_->LogOffUser(user, company);
  EXPECT_EQ(session_->UserCount(), 1);
  // When LogOffUser drops the user, it also empties the Variant it was given.
  EXPECT_TRUE(user.IsEmpty());
}

TEST_F(UsersTest, ReConnectLogsEverySessionOnAgain) {
  std::string error;
  std::shared_ptr<TUser> admin = LogUser("ORVEX\\ADMIN", "admin", error);
  ASSERT_NE(admin, nullptr) << error;
  std::shared_ptr<TClientSession> one = admin->LogCompany("01", error);
  std::shared_ptr<TClientSession> two = admin->LogCompany("02", error);
  ASSERT_TRUE(one && two);
  // The descriptor is kept so the test can show that the reconnect replaced it.
  const std::string before = two->ClientDescriptor();
  // The first company's login fails; the second is still logged on again.
  server_.FailNext("Login", server_.MessageResult(2002, "Login", {"ORVEX\\ADMIN", "01"}));
  // ReconnectLogons returns false when any session's login fails, yet it still logs on the
  // remaining ones.
  EXPECT_FALSE(session_->ReconnectLogons());
  EXPECT_NE(two->ClientDescriptor(), before);
  EXPECT_FALSE(two->ClientDescriptor().empty());
  // With no failure queued, every session logs on again and the call returns true.
  EXPECT_TRUE(session_->ReconnectLogons());
}

}  // namespace
}  // namespace orvex
