// The application-server double over real TCP: the program and the in-process
// server, reached with the client side of the socket block protocol.
#include "tests/support/appserver/appserver_double.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "client/data/uVarResult.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/dispatch_object.h"
#include "platform/data/recordset.h"
#include "platform/spawn.h"
#include "sysinfo/protocol/sysinfo_socket.h"
#include "sysinfo/service/secret_store.h"
#include "client/data/password_cipher.h"
#include "tests/support/appserver/fixture.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using appserver::FixtureFiles;

constexpr const char* kSession = "Velmo_ServerManager.VelmoSession";

// A password as a client sends it: encrypted under the sample server's key.
std::string Sent(const std::string& password) {
  static const std::string key = appserver::LoadFixture(appserver::SampleFixtureFiles()).public_key;
  return EncryptPassword(key, password);
}

// The client side as the workstation uses it: one synchronous connection
// (or, with `synchronous` false, one that hands the server objects of its own).
class Client {
 public:
  explicit Client(uint16_t port, bool synchronous = true)
      : channel_(ConnectTcp("127.0.0.1", port, 5000ms).Release(), {}, 30000),
        interpreter_(channel_, Options(synchronous)) {
    channel_.SetInterpreter(&interpreter_);
  }
  TDataBlockInterpreter& interpreter() { return interpreter_; }
  DispatchPtr Create(const std::string& name) { return interpreter_.RemoteCreateObject(name); }

 private:
  static InterpreterOptions Options(bool synchronous) {
    InterpreterOptions o;
    o.synchronous = synchronous;
    return o;
  }
  BlockChannel channel_;
  TDataBlockInterpreter interpreter_;
};

Variant Call(const DispatchPtr& object, const std::string& method, std::vector<Variant> args) {
  return CallByName(*object, method, DISPATCH_METHOD, std::move(args));
}

std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(sin error)";
}

// "IsValidUser" with the sample's key; fills the out values.
struct ValidUser {
  Variant network, valid, companies, number, full_name, query_type, result;
  ValidUser(const DispatchPtr& session, const std::string& user, const std::string& password,
            bool network_user = false)
      : network(Variant::Bool(network_user)) {
    result = Call(session, "IsValidUser",
                  {Variant("1001"), Variant(user), Variant("TERMINAL1"), Variant(password), Variant::ByRef(&network),
                   Variant::ByRef(&valid), Variant::ByRef(&companies), Variant::ByRef(&number),
                   Variant::ByRef(&full_name), Variant::ByRef(&query_type)});
  }
};

struct LoginOut {
  Variant logged, descriptor, total, access, custom, result;
  LoginOut(const DispatchPtr& session, const std::string& user, const std::string& password,
           const std::string& company) {
    result = Call(session, "Login",
                  {Variant("1001"), Variant(user), Variant(password), Variant("TERMINAL1"), Variant(company),
                   Variant::ByRef(&logged), Variant::ByRef(&descriptor), Variant::ByRef(&total),
                   Variant::ByRef(&access), Variant::ByRef(&custom)});
  }
};

std::shared_ptr<Recordset> AsRecordset(const Variant& v) { return std::dynamic_pointer_cast<Recordset>(v.ToDispatch()); }

// The port a started ovappserver-double announces; 0 when it does not.
uint16_t AnnouncedPort(Subprocess& program) {
  for (int i = 0; i < 400; ++i) {
    if (program.Wait(25ms)) return 0;
    size_t at = program.out().find("escuchando en 127.0.0.1:");
    if (at != std::string::npos && program.out().find('\n', at) != std::string::npos) {
      return static_cast<uint16_t>(std::stoi(program.out().substr(at + 24)));
    }
  }
  return 0;
}

TEST(AppServerDoubleTest, ProgramServesTheSampleOverTcp) {
  test::TempRoot root;
  Subprocess program({test::BinPath("ovappserver-double"), "--port", "0"});
  uint16_t port = AnnouncedPort(program);
  ASSERT_NE(port, 0) << program.out() << program.err();

  {
    Client client(port);
    DispatchPtr session = client.Create(kSession);
    Variant version;
    EXPECT_TRUE(Call(session, "GetSystemVersion", {Variant("1001"), Variant::ByRef(&version)}).IsEmpty());
    EXPECT_EQ(version.ToText(), "5.1.0.12");

    ValidUser ana(session, "ORVEX\\ANA", Sent("ana2026"));
    EXPECT_TRUE(ana.result.IsEmpty());
    EXPECT_TRUE(ana.valid.ToBool());
    EXPECT_EQ(ana.number.ToInt32(), 2);
    EXPECT_EQ(ana.full_name.ToText(), "Ana Martínez");
    std::shared_ptr<Recordset> companies = AsRecordset(ana.companies);
    ASSERT_NE(companies, nullptr);  // arrived by value, not as a proxy
    ASSERT_EQ(companies->RecordCount(), 1u);
    EXPECT_EQ(companies->Value("NombreEmpresa").ToText(), "Empresa Demostración");
    EXPECT_EQ(companies->Value("IdEmpresa").ToText(), "01");

    // The same object by class GUID, and the other session class.
    DispatchPtr by_guid = client.Create("{6C7C52C4-623D-11D3-8D8C-00002161471E}");
    EXPECT_EQ(Call(by_guid, "SystemMode", {}).ToInt32(), 1);
    EXPECT_NE(client.Create("{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}"), nullptr);
  }
  program.Kill(SIGTERM);
  ASSERT_TRUE(program.Wait(10000ms));
  EXPECT_EQ(program.status(), 0) << program.err();
}

TEST(AppServerDoubleTest, ProgramTakesAFixtureFolderAndOrdersForTheNextCalls) {
  test::TempRoot root;
  for (const auto& [name, content] : appserver::SampleFixtureFiles()) test::WriteFile(root / "escenario" / name, content);
  test::WriteFile(root / "escenario" / "server.ini", "[Servidor]\nHLNumber=1001\nSystemVersion=9.9.9.9\n");
  Subprocess program({test::BinPath("ovappserver-double"), "--port", "0", "--fixture", (root / "escenario").string(),
                      "--trace", "--fail", "GetSystemVersion=2098", "--drop", "IsValidUser"});
  uint16_t port = AnnouncedPort(program);
  ASSERT_NE(port, 0) << program.out() << program.err();
  {
    Client client(port);
    DispatchPtr session = client.Create(kSession);
    Variant version;
    auto version_call = [&] { return Call(session, "GetSystemVersion", {Variant("1001"), Variant::ByRef(&version)}); };
    std::unique_ptr<TVarResult> r = TVarResult::FromVariant(version_call());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ErrorCode, 2098);
    EXPECT_TRUE(version_call().IsEmpty());
    EXPECT_EQ(version.ToText(), "9.9.9.9");
    EXPECT_EQ(ErrorText([&] { ValidUser(session, "ORVEX\\ANA", Sent("ana2026")); }), "Error reading from socket");
  }
  program.Kill(SIGTERM);
  ASSERT_TRUE(program.Wait(10000ms));
  EXPECT_EQ(program.status(), 0);
  EXPECT_NE(program.err().find("1 Velmo_ServerManager.VelmoSession.GetSystemVersion\n"), std::string::npos)
      << program.err();
  EXPECT_NE(program.err().find("1 Velmo_ServerManager.VelmoSession.IsValidUser\n"), std::string::npos);

  Subprocess bad({test::BinPath("ovappserver-double"), "--fixture", (root / "falta").string()});
  ASSERT_TRUE(bad.Wait(10000ms));
  EXPECT_EQ(bad.status(), 1);
  EXPECT_EQ(bad.err(), "ovappserver-double: No existe la carpeta del escenario " + (root / "falta").string() + "\n");
}

class InProcessTest : public ::testing::Test {
 protected:
  InProcessTest() { server_.Start(); }
  test::TempRoot root_;
  AppServerDouble server_;
};

TEST_F(InProcessTest, LogonCallsAnswerResultVariants) {
  Client client(server_.port());
  DispatchPtr session = client.Create(kSession);

  ValidUser wrong(session, "ORVEX\\ANA", "mala");
  EXPECT_FALSE(wrong.valid.ToBool());
  std::unique_ptr<TVarResult> r = TVarResult::FromVariant(wrong.result);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ErrorCode, 2001);
  EXPECT_EQ(r->ErrorType, 16);
  EXPECT_EQ(r->Method, "IsValidUser");
  EXPECT_EQ(r->Message, "El usuario ORVEX\\ANA no existe o la contraseña no es válida");
  ASSERT_EQ(r->StackErrors.size(), 1u);
  EXPECT_EQ(r->StackErrors[0].FieldName, "Password");
  EXPECT_EQ(r->StackErrors[0].ErrorCode, 2001);

  // A network user logging on as such needs no password.
  EXPECT_TRUE(ValidUser(session, "ORVEX\\ANA", "", true).valid.ToBool());
  EXPECT_FALSE(ValidUser(session, "ORVEX\\ADMIN", "", true).valid.ToBool());

  LoginOut login(session, "ORVEX\\ANA", Sent("ana2026"), "Empresa Demostración");
  EXPECT_TRUE(login.result.IsEmpty());
  EXPECT_TRUE(login.logged.ToBool());
  EXPECT_FALSE(login.total.ToBool());
  std::vector<uint8_t> access = login.access.ToBytes();
  ASSERT_GE(access.size(), 2u);
  EXPECT_EQ(access[0], 0x40);  // action 1001
  EXPECT_EQ(access[1], 0x40);  // action 1009
  EXPECT_EQ(login.custom.ToBytes(), (std::vector<uint8_t>{0x10, 0x40}));  // actions 3 and 9
  EXPECT_EQ(server_.OpenSessions(), 1u);

  Variant menus;
  std::string descriptor = login.descriptor.ToText();
  EXPECT_TRUE(Call(session, "GetMenuItems",
                   {Variant(descriptor), Variant::I4(10002), Variant("cuentas"), Variant::I4(0), Variant::ByRef(&menus)})
                  .IsEmpty());
  ASSERT_EQ(AsRecordset(menus)->RecordCount(), 1u);
  EXPECT_EQ(AsRecordset(menus)->Value("NumeroAcceso").ToInt32(), 10158);

  EXPECT_TRUE(Call(session, "LogOut", {Variant(descriptor)}).IsEmpty());
  EXPECT_EQ(server_.OpenSessions(), 0u);
  r = TVarResult::FromVariant(Call(session, "LogOut", {Variant(descriptor)}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "La sesión " + descriptor + " no existe o ya terminó");

  struct Refusal {
    const char* user;
    const char* company;
    const char* message;
  };
  const Refusal refusals[] = {
      {"ORVEX\\ANA", "Comercial del Norte", "El usuario ORVEX\\ANA no tiene acceso a la empresa Comercial del Norte"},
      {"ORVEX\\ANA", "", "El usuario ORVEX\\ANA no puede abrir una sesión de administrador"},
      {"ORVEX\\NADIE", "", "El usuario ORVEX\\NADIE no existe o la contraseña no es válida"},
  };
  for (const Refusal& c : refusals) {
    LoginOut refused(session, c.user, Sent("ana2026"), c.company);
    EXPECT_FALSE(refused.logged.ToBool()) << c.message;
    r = TVarResult::FromVariant(refused.result);
    ASSERT_NE(r, nullptr) << c.message;
    EXPECT_EQ(r->Message, c.message);
  }
  LoginOut admin(session, "ORVEX\\ADMIN", Sent("admin"), "");
  EXPECT_TRUE(admin.logged.ToBool());
  EXPECT_TRUE(admin.total.ToBool());
  // ANA was validated as a network user above: her company logons need no
  // password either; ADMIN, who is no network user, still needs his.
  EXPECT_TRUE(LoginOut(session, "ORVEX\\ANA", "", "01").logged.ToBool());
  EXPECT_FALSE(LoginOut(session, "ORVEX\\ADMIN", "", "01").logged.ToBool());
}

TEST_F(InProcessTest, CompanyDataPasswordsMasksAndComponents) {
  Client client(server_.port());
  DispatchPtr session = client.Create(kSession);
  LoginOut login(session, "ORVEX\\ANA", Sent("ana2026"), "01");  // a company identifier is taken too
  ASSERT_TRUE(login.logged.ToBool());
  Variant d = login.descriptor, a, b, c;

  EXPECT_TRUE(Call(session, "GetModules", {d, Variant::ByRef(&a)}).IsEmpty());
  EXPECT_EQ(AsRecordset(a)->RecordCount(), 2u);
  EXPECT_TRUE(Call(session, "GetAccessibility", {d, Variant::ByRef(&a), Variant::ByRef(&b), Variant::ByRef(&c)})
                  .IsEmpty());
  EXPECT_FALSE(a.ToBool());
  EXPECT_EQ(b.ToBytes().at(1), 0x40);
  Call(session, "GetCompanyOLAPServer", {d, Variant::ByRef(&a)});
  Call(session, "GetCompanyOLAPDatabase", {d, Variant::ByRef(&b)});
  EXPECT_EQ(a.ToText() + " " + b.ToText(), "localhost OLAP_DEMO01");
  EXPECT_TRUE(Call(session, "GetProductInfo", {Variant("1001"), Variant::ByRef(&a), Variant::ByRef(&b),
                                               Variant::ByRef(&c)})
                  .IsEmpty());
  EXPECT_EQ(a.ToText() + " " + b.ToText() + " " + c.ToText(), "SQL ES DEMO");

  std::unique_ptr<TVarResult> r =
      TVarResult::FromVariant(Call(session, "ChangePassword", {d, Variant(Sent("mala")), Variant(Sent("nueva"))}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "La contraseña anterior no es válida");
  EXPECT_TRUE(Call(session, "ChangePassword", {d, Variant(Sent("ana2026")), Variant(Sent("nueva"))}).IsEmpty());
  EXPECT_TRUE(ValidUser(session, "ORVEX\\ANA", Sent("nueva")).valid.ToBool());
  EXPECT_FALSE(ValidUser(session, "ORVEX\\ANA", Sent("ana2026")).valid.ToBool());
  server_.SetPasswordDecoder([](const std::string& sent) { return std::string(sent.rbegin(), sent.rend()); });
  EXPECT_TRUE(ValidUser(session, "ORVEX\\ANA", "aveun").valid.ToBool());

  DispatchPtr masks = client.Create("Velmo_MaskCli.VelmoMaskCli");
  EXPECT_TRUE(Call(masks, "Initiate", {Variant(), Variant()}).IsEmpty());
  Variant display, edit, error;
  EXPECT_TRUE(Call(masks, "GetDelphiMask", {Variant("01"), Variant("CUENTA"), Variant::ByRef(&display),
                                            Variant::ByRef(&edit), Variant::ByRef(&error)})
                  .ToBool());
  EXPECT_EQ(display.ToText() + " " + edit.ToText(), "####-####-#### 0000-0000-0000;1;_");
  EXPECT_FALSE(Call(masks, "GetDelphiMask", {Variant("01"), Variant("NADA"), Variant::ByRef(&display),
                                             Variant::ByRef(&edit), Variant::ByRef(&error)})
                   .ToBool());
  EXPECT_EQ(error.ToText(), "No existe la máscara NADA");

  DispatchPtr lookups = client.Create("{384B8FC0-7666-4858-927F-552D2CCE74BA}");
  EXPECT_TRUE(Call(lookups, "GetLookUp", {Variant("1001"), Variant("0"), Variant("DICTIONARY_GETBUSINESSOBJECTS_LOGICAL"),
                                          Variant::ByRef(&a)})
                  .IsEmpty());
  EXPECT_EQ(AsRecordset(a)->RecordCount(), 5u);
  r = TVarResult::FromVariant(Call(lookups, "GetLookUp", {Variant("1001"), Variant("0"), Variant("NADA"), Variant::ByRef(&a)}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "No existe el componente lógico NADA");

  DispatchPtr polizas = client.Create("Velmo_Conta.Polizas");
  Variant page_size = Variant::I4(50);
  EXPECT_TRUE(Call(polizas, "GetDataPage", {d, Variant("POLIZAS"), Variant::ByRef(&a), Variant::ByRef(&page_size),
                                            Variant::I4(0), Variant(), Variant()})
                  .IsEmpty());
  ASSERT_EQ(AsRecordset(a)->RecordCount(), 2u);
  EXPECT_EQ(AsRecordset(a)->Value("Concepto").ToText(), "Apertura del ejercicio");
}

TEST_F(InProcessTest, CallsAreRecordedWithTheirArguments) {
  Client client(server_.port());
  DispatchPtr session = client.Create(kSession);
  Variant version;
  Call(session, "GetSystemVersion", {Variant("1001"), Variant::ByRef(&version)});
  ValidUser ana(session, "ORVEX\\ANA", Sent("ana2026"));

  std::vector<AppServerCall> calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].connection, 1);
  EXPECT_EQ(calls[0].prog_id, kSession);
  EXPECT_EQ(calls[0].method, "GetSystemVersion");
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0].ToText(), "1001");
  EXPECT_EQ(calls[1].method, "IsValidUser");
  EXPECT_EQ(calls[1].args[1].ToText(), "ORVEX\\ANA");
  EXPECT_EQ(calls[1].args[2].ToText(), "TERMINAL1");
  EXPECT_EQ(server_.created(), std::vector<std::string>{kSession});
  server_.ClearCalls();
  EXPECT_TRUE(server_.calls().empty());
}

// An object of the client's handed to a member: the double records that an
// object came, and lets its proxy go, so the client hears the release.
TEST_F(InProcessTest, AnObjectArgumentIsRecordedAsTextAndReleased) {
  class Callback : public IDispatchObject {
   public:
    int32_t GetIDOfName(std::string_view) const override { return -1; }
    Variant Invoke(int32_t dispid, uint16_t, std::vector<Variant>&) override {
      throw AutomationError(kHrMemberNotFound,
                            "Miembro no encontrado (" + std::to_string(dispid) + ")");
    }
  };
  Client client(server_.port(), false);
  DispatchPtr session = client.Create(kSession);
  auto callback = std::make_shared<Callback>();
  Variant version;
  Call(session, "GetSystemVersion",
       {Variant("1001"), Variant::ByRef(&version), Variant::Dispatch(callback)});
  // The server's proxy went with the call: its release came in while the
  // client waited for the answer, and our slot is free again.
  EXPECT_EQ(client.interpreter().StoredObjects(), 0u);
  EXPECT_EQ(callback.use_count(), 1);
  EXPECT_EQ(Call(session, "SystemMode", {}).ToInt32(), 1);  // still in step
  std::vector<AppServerCall> calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[0].ToText(), "1001");
  EXPECT_EQ(calls[0].args[2].ToText(), kRecordedObject);
}

TEST_F(InProcessTest, OrdersToFailDelayAndDropTheNextCall) {
  Client client(server_.port());
  DispatchPtr session = client.Create(kSession);
  Variant version;
  auto version_call = [&] { return Call(session, "GetSystemVersion", {Variant("1001"), Variant::ByRef(&version)}); };

  server_.FailNext("getsystemversion", server_.MessageResult(2098, "GetSystemVersion"));
  std::unique_ptr<TVarResult> r = TVarResult::FromVariant(version_call());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ErrorCode, 2098);
  EXPECT_EQ(r->Message, "El servidor de aplicaciones todavía no está listo; intente de nuevo en unos segundos");
  EXPECT_TRUE(version.IsEmpty());  // the work was not done
  EXPECT_TRUE(version_call().IsEmpty());  // the order was used once
  EXPECT_EQ(version.ToText(), "5.1.0.12");

  server_.FailNext("GetSystemVersion", std::string("Fallo simulado del servidor"));
  EXPECT_EQ(ErrorText([&] { version_call(); }), "Fallo simulado del servidor");

  server_.DelayNext("GetSystemVersion", 50);
  version = Variant();
  EXPECT_TRUE(version_call().IsEmpty());
  EXPECT_EQ(version.ToText(), "5.1.0.12");

  server_.DropNext("GetSystemVersion");
  EXPECT_EQ(ErrorText([&] { version_call(); }), "Error reading from socket");
  // Only that connection went; a new one is served.
  Client again(server_.port());
  EXPECT_TRUE(Call(again.Create(kSession), "GetSystemVersion", {Variant("1001"), Variant::ByRef(&version)}).IsEmpty());
  EXPECT_EQ(server_.calls().back().connection, 2);
}

TEST_F(InProcessTest, UnknownMembersAndClassesGetTheProtocolsErrors) {
  Client client(server_.port());
  DispatchPtr session = client.Create(kSession);
  auto* proxy = dynamic_cast<TDataDispatch*>(session.get());
  ASSERT_NE(proxy, nullptr);
  std::vector<int32_t> ids;
  EXPECT_EQ(client.interpreter().RemoteGetIDsOfNames(proxy->Index(), {"NoExiste"}, ids),
            static_cast<int32_t>(0x80020006));
  EXPECT_EQ(ErrorText([&] { Call(session, "NoExiste", {}); }), "Nombre desconocido: NoExiste");
  ASSERT_FALSE(server_.calls().empty());
  EXPECT_EQ(server_.calls().back().method, "NoExiste");
  EXPECT_FALSE(server_.calls().back().known);

  EXPECT_EQ(ErrorText([&] { client.Create("Velmo.NoExiste"); }), "Object not available: Velmo.NoExiste");
  std::vector<std::string> servers = client.interpreter().RemoteGetAppServers();
  EXPECT_NE(std::find(servers.begin(), servers.end(), kSession), servers.end());
  // The connection goes on after an error reply.
  EXPECT_EQ(Call(session, "SystemMode", {}).ToInt32(), 1);
}

TEST(AppServerDoubleFixtureTest, DictionaryConnectionStringComesEnciphered) {
  test::TempRoot root;
  const std::string plain = "Provider=SQLOLEDB.1;Password=secreta;Data Source=" + (root / "dic.db").string();
  const std::string key_hex(64, 'A');
  FixtureFiles files = appserver::SampleFixtureFiles();
  files["server.ini"] = "[Servidor]\nHLNumber=2002\n[Diccionario]\nConnectionString=" +
                        std::string("Provider=SQLOLEDB.1;Password=secreta;Data Source=@ROOT@/dic.db") +
                        "\nCipherKey=" + key_hex + "\n";
  AppServerDouble server(appserver::LoadFixture(files));
  server.Start();
  Client client(server.port());
  DispatchPtr session = client.Create("Dravo_ServerManager.DravoSession");
  std::string hex = Call(session, "GetDiccioConnectionString", {Variant("2002")}).ToText();
  std::string bytes, key_bytes;
  ASSERT_TRUE(HexDecode(hex, bytes));
  ASSERT_TRUE(HexDecode(key_hex, key_bytes));
  SecretKey key{};
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  EXPECT_EQ(DecipherWith(key, "2002", bytes), plain);
  EXPECT_EQ(ErrorText([&] { Call(session, "GetDiccioConnectionString", {Variant("1001")}); }),
            "La llave 1001 no corresponde a este servidor");

  // The sample enciphers with the key file of the state root, as the
  // machine's service deciphers it.
  ASSERT_TRUE(EnsureSecretKeyFile());
  AppServerDouble sample;
  sample.Start();
  Client sample_client(sample.port());
  std::string sample_hex =
      Call(sample_client.Create(kSession), "GetDiccioConnectionString", {Variant("1001")}).ToText();
  EXPECT_NE(DecipherForInstallation("1001", sample_hex).find("Data Source=" + root.path().string()), std::string::npos);
}

TEST(AppServerDoubleFixtureTest, CsvTablesAndTheirErrors) {
  Recordset rs = appserver::RecordsetFromCsv(
      "Nombre:string,Cantidad:int,Activo:bool\r\n\"Pérez, \"\"Ana\"\"\",3,true\n\"\",,false\n", "prueba.csv");
  ASSERT_EQ(rs.RecordCount(), 2u);
  EXPECT_EQ(rs.Value("Nombre").ToText(), "Pérez, \"Ana\"");
  EXPECT_EQ(rs.Value("Cantidad").ToInt32(), 3);
  rs.MoveNext();
  EXPECT_EQ(rs.Value("Nombre").vt(), VT_BSTR);  // "" is an empty text
  EXPECT_TRUE(rs.Value("Cantidad").IsNull());   // an empty field is Null

  struct Case {
    const char* csv;
    const char* error;
  };
  const Case cases[] = {
      // The details are the platform CSV reader's.
      {"Nombre\n", "Tabla t.csv no válida: La columna (Nombre) no indica su tipo (nombre:tipo)"},
      {"A:int\nx\n", "Tabla t.csv no válida: Valor no válido (x) de la columna (A) en la fila 1"},
      {"A:int,B:int\n1\n", "Tabla t.csv no válida: La fila 1 tiene 1 campos y la cabecera 2"},
      {"A:string\n\"abc\n",
       "Tabla t.csv no válida: CSV no válido en la línea 2: falta la comilla de cierre"},
      {"A:fecha\n", "Tabla t.csv no válida: Tipo de columna desconocido (fecha)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText([&] { appserver::RecordsetFromCsv(c.csv, "t.csv"); }), c.error);

  // Every table may be missing; the built-in classes are always there.
  appserver::AppServerFixture bare = appserver::LoadFixture({{"server.ini", "[Servidor]\nHLNumber=7\n"}});
  EXPECT_TRUE(bare.users.empty());
  EXPECT_NE(bare.FindClass("Velmo_MaskCli.VelmoMaskCli"), nullptr);
  EXPECT_EQ(bare.DiccioConnectionHex(), "");

  FixtureFiles no_server = appserver::SampleFixtureFiles();
  no_server.erase("server.ini");
  EXPECT_EQ(ErrorText([&] { appserver::LoadFixture(no_server); }), "Falta el archivo server.ini en el escenario");
}

}  // namespace
}  // namespace orvex
