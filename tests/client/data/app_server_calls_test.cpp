// The typed calls on the application server's objects: the arguments each
// wrapper sends (order, by reference or not), the out values it reads back,
// the reduction of result variants, and a few calls end to end against the
// application-server double over the socket connection.
#include "client/data/uAppServerCalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "remoting/UControlesMix.h"
#include "platform/automation/dispatch_object.h"
#include "platform/spawn.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

// An object that answers any member: it records the call, gives every
// by-reference argument i the integer 100 + i and returns `answer`.
class Recorder : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<int32_t>(i) + 1;
    }
    names_.emplace_back(name);
    return static_cast<int32_t>(names_.size());
  }
  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) override {
    method = names_.at(static_cast<size_t>(dispid) - 1);
    kind = flags;
    sent.clear();
    for (size_t i = 0; i < args.size(); ++i) {
      std::string text = args[i].Deref().IsEmpty() ? "()" : args[i].Deref().ToText();
      sent += (i ? "|" : "") + std::string(args[i].IsByRef() ? "&" : "") + text;
      if (args[i].IsByRef()) args[i].DerefMutable() = Variant::I4(100 + static_cast<int32_t>(i));
    }
    return answer;
  }

  std::string method;
  uint16_t kind = 0;
  std::string sent;  // "a|&b|..." with & for by-reference arguments
  Variant answer;

 private:
  mutable std::vector<std::string> names_;
};

TEST(AppServerCallsTest, EachWrapperSendsItsArgumentsAndReadsItsOutValues) {
  Recorder server;
  struct Case {
    std::string method;
    std::function<void()> call;
    std::string sent;
    std::function<void()> check;
  };
  std::string text, text2, text3;
  int32_t number = 0;
  bool network = true;
  TValidUserInfo valid;
  TLoginInfo login;
  TAccessibilityInfo access;
  Variant v1("datos"), v2("pagina"), v3("info");
  const Case cases[] = {
      {"GetSystemVersion", [&] { TServerSessionCalls::GetSystemVersion(server, "1001", text); }, "1001|&()",
       [&] { EXPECT_EQ(text, "101"); }},
      {"GetSystemMode", [&] { TServerSessionCalls::GetSystemMode(server, number); }, "&()",
       [&] { EXPECT_EQ(number, 100); }},
      {"GetProductInfo", [&] { TServerSessionCalls::GetProductInfo(server, "1001", text, text2, text3); },
       "1001|&()|&()|&()", [&] { EXPECT_EQ(text + text2 + text3, "101102103"); }},
      {"IsValidUser",
       [&] { TServerSessionCalls::IsValidUser(server, "1001", "DOM\\ANA", "PC1", "cifrada", network, valid); },
       "1001|DOM\\ANA|PC1|cifrada|&True|&()|&()|&()|&()|&()",
       [&] {
         EXPECT_TRUE(network);
         EXPECT_TRUE(valid.Valid);
         EXPECT_EQ(valid.Companies.ToInt32(), 106);
         EXPECT_EQ(valid.UserNumber, 107);
         EXPECT_EQ(valid.FullName, "108");
         EXPECT_EQ(valid.QueryType, 109);
       }},
      {"Login", [&] { TServerSessionCalls::Login(server, "1001", "DOM\\ANA", "cifrada", "PC1", "Empresa", login); },
       "1001|DOM\\ANA|cifrada|PC1|Empresa|&()|&()|&()|&()|&()",
       [&] {
         EXPECT_TRUE(login.Logged);
         EXPECT_EQ(login.ClientDescriptor, "106");
         EXPECT_TRUE(login.TotalAccess);
         EXPECT_EQ(login.AccessPermissions.ToInt32(), 108);
         EXPECT_EQ(login.CustomPermissions.ToInt32(), 109);
       }},
      {"LogOut", [&] { TServerSessionCalls::LogOut(server, "D1"); }, "D1", [] {}},
      {"ChangePassword", [&] { TServerSessionCalls::ChangePassword(server, "D1", "vieja", "nueva"); },
       "D1|vieja|nueva", [] {}},
      {"GetModules", [&] { TServerSessionCalls::GetModules(server, "D1", v1); }, "D1|&datos",
       [&] { EXPECT_EQ(v1.ToInt32(), 101); }},
      {"GetMenuItems",
       [&] { TServerSessionCalls::GetMenuItems(server, "D1", Variant::I4(7), Variant("buscar"), v2); },
       "D1|7|buscar|0|&pagina", [&] { EXPECT_EQ(v2.ToInt32(), 104); }},
      {"GetAccessibility", [&] { TServerSessionCalls::GetAccessibility(server, "D1", access); }, "D1|&()|&()|&()",
       [&] {
         EXPECT_TRUE(access.TotalAccess);
         EXPECT_EQ(access.CustomPermissions.ToInt32(), 103);
       }},
      {"GetCompanyOLAPDatabase", [&] { TServerSessionCalls::GetCompanyOLAPDatabase(server, "D1", text); }, "D1|&()",
       [&] { EXPECT_EQ(text, "101"); }},
      {"GetCompanyOLAPServer", [&] { TServerSessionCalls::GetCompanyOLAPServer(server, "D1", text); }, "D1|&()",
       [&] { EXPECT_EQ(text, "101"); }},
      {"GetData", [&] { TComponentServerCalls::GetData(server, "D1", "<Datos/>", v3); }, "D1|<Datos/>|&info",
       [&] { EXPECT_EQ(v3.ToInt32(), 102); }},
      {"GetDataPage",
       [&] {
         v1 = Variant("datos");
         v2 = Variant::I4(50);
         v3 = Variant("info");
         TComponentServerCalls::GetDataPage(server, "D1", "CLIENTES", v1, v2, Variant::I4(1), v3, Variant("filtro"));
       },
       "D1|CLIENTES|&datos|&50|1|&info|filtro",
       [&] { EXPECT_EQ(v1.ToInt32() + v2.ToInt32() + v3.ToInt32(), 102 + 103 + 105); }},
      {"GetDataPageXML",
       [&] {
         v1 = Variant("<Pedido/>");
         v2 = Variant();
         TComponentServerCalls::GetDataPageXML(server, "D1", v1, v2);
       },
       "D1|&<Pedido/>|&()", [&] { EXPECT_EQ(v1.ToInt32() + v2.ToInt32(), 101 + 102); }},
      {"Apply",
       [&] {
         v1 = Variant("cambios");
         v2 = Variant::I4(1);
         v3 = Variant::I4(0);
         TComponentServerCalls::Apply(server, "D1", "CLIENTES", v1, v2, v3);
       },
       "D1|CLIENTES|&cambios|&1|&0", [&] { EXPECT_EQ(v3.ToInt32(), 104); }},
      {"Execute",
       [&] {
         v1 = Variant();
         TComponentServerCalls::Execute(server, "D1", "PROCESO", Variant("entrada"), v1);
       },
       "D1|PROCESO|entrada|&()", [&] { EXPECT_EQ(v1.ToInt32(), 103); }},
      {"GetReportData",
       [&] {
         v1 = Variant("<Parametros/>");
         v2 = Variant();
         TComponentServerCalls::GetReportData(server, "D1", "XMLReportFactory", "Ventas", v1, v2);
       },
       "&D1|&XMLReportFactory|&Ventas|False|&<Parametros/>|&()", [&] { EXPECT_EQ(v2.ToInt32(), 105); }},
      {"Initiate", [&] { TMaskManagerCalls::Initiate(server, Variant("mascaras"), Variant("config"), {Variant::I4(3)}); },
       "mascaras|config|3", [] {}},
      {"InitiateForCompany", [&] { TMaskManagerCalls::InitiateForCompany(server, "E1", Variant("datos")); },
       "E1|datos", [] {}},
  };
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(server.method, c.method);
    EXPECT_EQ(server.kind, DISPATCH_METHOD) << c.method;
    EXPECT_EQ(server.sent, c.sent) << c.method;
    c.check();
  }

  server.answer = Variant::I4(2);
  EXPECT_EQ(TServerSessionCalls::SystemMode(server), 2);
  EXPECT_EQ(server.method, "SystemMode");
  EXPECT_EQ(server.kind, DISPATCH_PROPERTYGET);
  server.answer = Variant("0A1B");
  EXPECT_EQ(TServerSessionCalls::GetDiccioConnectionString(server, "1001"), "0A1B");
  EXPECT_EQ(server.sent, "1001");

  server.answer = Variant::Bool(true);
  std::string display, edit, error = "previo";
  EXPECT_TRUE(TMaskManagerCalls::GetDelphiMask(server, "E1", "CUENTA", display, edit, error));
  EXPECT_EQ(server.sent, "E1|CUENTA|&|&|&previo");
  EXPECT_EQ(display + edit + error, "102103104");
}

TEST(AppServerCallsTest, ResultVariantsReduceToSuccessAndErrorText) {
  Recorder server;
  std::string version;

  TAppServerResult ok = TServerSessionCalls::GetSystemVersion(server, "1001", version);
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.ErrorText, "");
  EXPECT_EQ(ok.Details(), nullptr);

  TVarResult failure;
  failure.Initialize();
  failure.ErrorType = 16;
  failure.ErrorCode = 2005;
  failure.Message = "La llave 9999 no corresponde a este servidor";
  failure.NativeMessage = "Llave desconocida";
  for (const char* field : {"HLNumber", "Servidor"}) {
    TErrorItem item;
    item.FieldName = field;
    item.Message = std::string("Revise ") + field;
    failure.StackErrors.push_back(item);
  }
  server.answer = failure.ToVariant();
  TAppServerResult bad = TServerSessionCalls::GetSystemVersion(server, "9999", version);
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.ErrorText, " La llave 9999 no corresponde a este servidor (Llave desconocida) ");
  std::unique_ptr<TVarResult> details = bad.Details();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->ErrorCode, 2005);
  EXPECT_EQ(details->Title, "Atención");
  ASSERT_EQ(details->StackErrors.size(), 2u);
  EXPECT_EQ(details->StackErrors[0].FieldName, "HLNumber");
  EXPECT_EQ(details->StackErrors[1].Message, "Revise Servidor");

  // A native message equal to the message is not repeated.
  failure.NativeMessage = "LA LLAVE 9999 NO CORRESPONDE A ESTE SERVIDOR";
  server.answer = failure.ToVariant();
  EXPECT_EQ(TServerSessionCalls::LogOut(server, "D1").ErrorText, " La llave 9999 no corresponde a este servidor");

  // Something that is not a result variant is not taken for a success.
  server.answer = Variant::Bool(true);
  EXPECT_THROW(TServerSessionCalls::LogOut(server, "D1"), TConvertError);
}

// ---------------------------------------------------------------- end to end

class AppServerDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = std::make_unique<Subprocess>(std::vector<std::string>{test::BinPath("ovappserver-double"), "--port", "0"});
    const std::string banner = "escuchando en 127.0.0.1:";
    for (int i = 0; i < 600 && double_->out().find('\n') == std::string::npos && !double_->Ended(); ++i) {
      double_->Wait(std::chrono::milliseconds(50));
    }
    size_t at = double_->out().find(banner);
    ASSERT_NE(at, std::string::npos) << double_->out() << double_->err();
    connection_.ComputerName = "127.0.0.1";
    connection_.ConnectionType = ctSocket;
    connection_.Port = std::stoi(double_->out().substr(at + banner.size()));
    connection_.ServerGUID = "{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}";
    connection_.ServerName = "Dravo_ServerManager.DravoSession";
    connection_.ConnectChecked(10000);
  }
  void TearDown() override {
    connection_.SetConnected(false);
    double_->Kill(SIGTERM);
    double_->Wait(std::chrono::seconds(30));
  }

  test::TempRoot root_;
  std::unique_ptr<Subprocess> double_;
  TComponentConnectionDV connection_;
};

TEST_F(AppServerDoubleTest, SessionCallsOverTheSocketConnection) {
  DispatchPtr session = connection_.AppServer();
  ASSERT_NE(session, nullptr);
  std::string version;
  TAppServerResult r = TServerSessionCalls::GetSystemVersion(*session, "1001", version);
  EXPECT_TRUE(r.Success) << r.ErrorText;
  EXPECT_EQ(version, "5.1.0.12");

  std::string type, country, category;
  EXPECT_TRUE(TServerSessionCalls::GetProductInfo(*session, "1001", type, country, category).Success);
  EXPECT_EQ(type + "/" + country + "/" + category, "SQL/ES/DEMO");
  int32_t mode = 0;
  EXPECT_TRUE(TServerSessionCalls::GetSystemMode(*session, mode).Success);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(TServerSessionCalls::SystemMode(*session), 1);

  TAppServerResult refused = TServerSessionCalls::GetSystemVersion(*session, "9999", version);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ErrorText.rfind(" La llave 9999 no corresponde a este servidor", 0), 0u) << refused.ErrorText;
  ASSERT_NE(refused.Details(), nullptr);
  EXPECT_EQ(refused.Details()->ErrorCode, 2005);
}

}  // namespace
}  // namespace orvex
