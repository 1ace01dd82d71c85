// The active process: its connections to the component servers of the
// application-server double over loopback, the data shortcuts, and the
// result analyser.
#include "client/data/uActiveProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/data/uDataRequest.h"
#include "client/data/uVResult.h"
#include "client/data/uVarResult.h"
#include "platform/automation/class_registry.h"
#include "platform/data/recordset.h"
#include "tests/support/process_installation.h"
#include "tests/support/error_text.h"

namespace orvex {
namespace {

using test::ErrorOf;

using test::ProcessInstallation;

// Class name the double records for the component POLIZAS; ExpectCalled compares the last recorded
// call against it.
constexpr const char* kPolizas = "Velmo_Conta.Polizas";

// Deref follows a by-reference variant to its value. Only a dispatch object that is a Recordset
// yields rows; anything else gives nullptr, so tests can assert on it before reading RecordCount.
std::shared_ptr<Recordset> RowsOf(const Variant& data) {
  const Variant& v = data.Deref();
  return v.vt() == VT_DISPATCH ? std::dynamic_pointer_cast<Recordset>(v.ToDispatch()) : nullptr;
}

class ActiveProcessTest : public ::testing::Test {
 protected:
  // Each test starts with a running installation and a process started with a logged-on object. A
  // failed ASSERT here stops the test before any step runs.
  void SetUp() override {
    ASSERT_TRUE(key_.key().running());
    CallByName(*process_, "StartUp", DISPATCH_METHOD, {Variant::Dispatch(key_.LogOn())});
  }
  // Drops the process interface so that connections kept by one test are not carried into the
  // next.
  ~ActiveProcessTest() override { process_->DropInterface(); }

  // Object `server` answers `method` of the double's class `prog_id`.
  void ExpectCalled(const std::string& method, const std::string& prog_id) {
    // CallsOf lists the recorded calls of the method. ASSERT_FALSE returns from the helper when
    // the list is empty, so back() is never taken on an empty vector. Only the most recent call's
    // class is checked.
    std::vector<AppServerCall> calls = key_.CallsOf(method);
    ASSERT_FALSE(calls.empty()) << method;
    EXPECT_EQ(calls.back().prog_id, prog_id);
  }

  // Declared before process_, so it is built first and destroyed last.
  ProcessInstallation key_;
  std::shared_ptr<TActiveProcess> process_ = std::make_shared<TActiveProcess>();
};

// Trace: reading POLIZAS gives 1 connection. POLIZAS again and POLIZAS_RESUMEN reuse it, so the
// count stays 1. MOVIMIENTOS adds a second, and the process server of POLIZAS a third.
// CloseConnection disconnects all three but keeps their entries, giving 3 and 0.
TEST_F(ActiveProcessTest, ReadServersAreKeptOnePerClass) {
  // Goes through CallByName as a property get, so the dispatch route is exercised as well as the
  // direct C++ method used below.
  Variant polizas =
      CallByName(*process_, "ReadServerEx", DISPATCH_PROPERTYGET, {Variant("POLIZAS")});
  ASSERT_EQ(polizas.vt(), VT_DISPATCH);
  EXPECT_EQ(process_->ConnectionCount(), 1u);
  process_->ReadServerEx("POLIZAS");
  process_->ReadServerEx("POLIZAS_RESUMEN");  // served by the same class
  EXPECT_EQ(process_->ConnectionCount(), 1u);
  EXPECT_EQ(process_->ConnectedCount(), 1u);
  process_->ReadServerEx("MOVIMIENTOS");
  // The process server of POLIZAS is the same class in another mode: a
  // connection of its own.
  process_->ProcessServerEx("POLIZAS");
  EXPECT_EQ(process_->ConnectionCount(), 3u);
  EXPECT_EQ(process_->ConnectedCount(), 3u);
  CallByName(*process_, "CloseConnection", DISPATCH_METHOD);
  EXPECT_EQ(process_->ConnectionCount(), 3u);
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

TEST_F(ActiveProcessTest, ANameWithoutAClassInTheModeIsRefusedByName) {
  EXPECT_EQ(ErrorOf([&] { process_->ReadServerEx("NO_EXISTE"); }),
            "ServerGUID no encontrado para el componente: NO_EXISTE");
  EXPECT_EQ(ErrorOf([&] {
              CallByName(*process_, "ProcessServerEx", DISPATCH_PROPERTYGET,
                         {Variant("SOLO_LECTURA")});
            }),
            "ServerGUID no encontrado para el componente: SOLO_LECTURA");
  // A refused name leaves no connection entry behind.
  EXPECT_EQ(process_->ConnectionCount(), 0u);
}

// Before StartProcess, each of the three properties throws. Afterwards, read, write, process and
// apply-coordinator servers are each a dispatch object, and four connections stay open.
TEST_F(ActiveProcessTest, TheCurrentProcessGivesTheMasterComponent) {
  // No process yet: none of the three has a name to ask for.
  for (const char* server : {"ReadServer", "WriteServer", "ProcessServer"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(ErrorOf([&] { CallByName(*process_, server, DISPATCH_PROPERTYGET); }),
              "El proceso no tiene asignado un nombre de componente lógico");
  }
  key_.StartProcess(10002, 10157);  // master component POLIZAS
  EXPECT_EQ(process_->ReadServer().vt(), VT_DISPATCH);
  EXPECT_EQ(process_->WriteServer().vt(), VT_DISPATCH);
  EXPECT_EQ(process_->ProcessServer().vt(), VT_DISPATCH);
  EXPECT_EQ(process_->ApplyCoordinatorServer().vt(), VT_DISPATCH);
  EXPECT_EQ(process_->ConnectedCount(), 4u);
  // The connections ask for their classes by GUID.
  std::vector<std::string> created = key_.server().created();
  EXPECT_NE(std::find(created.begin(), created.end(), "{A1C2E3F4-0000-4000-8A00-00000000A001}"),
            created.end());
}

// Without a logon, the server properties answer an empty variant instead of throwing, and no
// connection opens.
TEST_F(ActiveProcessTest, WithoutALogonNothingIsOpened) {
  process_->DropInterface();
  EXPECT_TRUE(process_->ReadServerEx("POLIZAS").IsEmpty());
  EXPECT_TRUE(process_->ApplyCoordinatorServer().IsEmpty());
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

// An empty result means success, and data receives the rows. The connection opened for the call is
// closed again before GetData returns.
TEST_F(ActiveProcessTest, GetDataSendsOurDocumentToTheReadServerOfItsComponent) {
  TXMLGetData request;
  request.SetLogicalComponentName("POLIZAS\\RESUMEN");
  request.SetCompressResult("S");
  // A value naming another table: the double answers the table the
  // document names.
  request.AddCondition("Concepto", Variant("<&'\"> Ñandú MOVIMIENTOS"), "<>", "", 1, "S");
  Variant data;
  EXPECT_TRUE(process_->GetData("D-77", request.ToXML(), data).IsEmpty());
  ASSERT_NE(RowsOf(data), nullptr);
  EXPECT_EQ(RowsOf(data)->RecordCount(), 2u);
  EXPECT_EQ(process_->ConnectedCount(), 0u);

  ExpectCalled("GetData", kPolizas);
  const AppServerCall call = key_.CallsOf("GetData").back();
  // Three arguments reach the server: the identifier "D-77", the rewritten document, and one more.
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0].ToText(), "D-77");
  const std::string sent = call.args[1].ToText();
  // rfind with position 0 can only match at the start, so the sent text must begin with the
  // ISO-8859-1 declaration followed by the GetData element.
  EXPECT_EQ(sent.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><GetData ", 0), 0u) << sent;
  TXMLGetData received;
  received.Load(sent);
  // The document that reaches the server carries CompressResult "N" although the caller asked for
  // "S", so the request is changed the same way before the two are compared.
  request.SetCompressResult("N");
  EXPECT_EQ(received.ToXML(), request.ToXML());
}

// A caller's document with a character outside ISO-8859-1 is refused by its code point before any
// server is asked. The double records no GetData call, and no connection stays open.
TEST_F(ActiveProcessTest, ACallersDocumentOutsideIso88591NeverReachesTheServer) {
  const std::string xml =
      "<GetData LogicalComponentName=\"POLIZAS\" CompressResult=\"S\"><Filter><Conditions>"
      "<Condition Field=\"Concepto\" Value=\"'Cuenta 中'\"/></Conditions></Filter></GetData>";
  Variant data;
  EXPECT_EQ(ErrorOf([&] { process_->GetData("D-77", xml, data); }),
            "El documento de parámetros contiene el carácter U+4E2D, que no puede escribirse en "
            "ISO-8859-1");
  EXPECT_TRUE(key_.CallsOf("GetData").empty());
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

// GetDataPageXML forwards the caller's text unchanged as the second argument. GetDataPageEx sends
// the component name as the second argument of GetDataPage.
TEST_F(ActiveProcessTest, TheCallersPageRequestGoesAsItIs) {
  Variant request("<GetData LogicalComponentName=\"MOVIMIENTOS\" CompressResult=\"S\"/>");
  Variant data;
  EXPECT_TRUE(process_->GetDataPageXML("D-77", request, data).IsEmpty());
  EXPECT_EQ(RowsOf(data)->RecordCount(), 1u);
  EXPECT_EQ(key_.CallsOf("GetDataPageXML").back().args[1].ToText(), request.ToText());

  Variant page_size(int32_t{50}), page_info;
  EXPECT_TRUE(process_
                  ->GetDataPageEx("D-77", "POLIZAS\\PAGINA", data, page_size, Variant(int32_t{0}),
                                  page_info, Variant())
                  .IsEmpty());
  EXPECT_EQ(RowsOf(data)->RecordCount(), 2u);
  EXPECT_EQ(key_.CallsOf("GetDataPage").back().args[1].ToText(), "POLIZAS\\PAGINA");
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

// Apply with type 0 goes to the POLIZAS class, and last receives 2. With type 1 it goes to the
// apply coordinator, and last receives 1 for MOVIMIENTOS. Execute goes to the class of the
// component named before the backslash.
TEST_F(ActiveProcessTest, ApplyAndExecuteReachTheirServers) {
  key_.StartProcess(10002, 10157);
  Variant data, type(int32_t{0}), last(int32_t{-1});
  EXPECT_TRUE(process_->Apply("D-77", "POLIZAS", data, type, last).IsEmpty());
  EXPECT_EQ(last.ToInt32(), 2);  // the double answers its row count
  ExpectCalled("Apply", kPolizas);

  type = Variant(int32_t{1});
  EXPECT_TRUE(process_->Apply("D-77", "MOVIMIENTOS", data, type, last).IsEmpty());
  ExpectCalled("Apply", "Velmo_ApplyCoordinator.Coordinator");
  EXPECT_EQ(last.ToInt32(), 1);

  Variant output;
  EXPECT_TRUE(
      process_->Execute("D-77", "MOVIMIENTOS\\CIERRE", Variant("entrada"), output).IsEmpty());
  ExpectCalled("Execute", "Velmo_Inven.Movimientos");
  const AppServerCall call = key_.CallsOf("Execute").back();
  EXPECT_EQ(call.args[1].ToText(), "MOVIMIENTOS\\CIERRE");
  EXPECT_EQ(call.args[2].ToText(), "entrada");
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

// For each shortcut, the double's next call of that method raises. The error must carry the
// server's text, ConnectionCount above 0 shows a connection was made, and ConnectedCount 0 shows
// it was closed despite the throw.
TEST_F(ActiveProcessTest, EveryShortcutClosesItsConnectionsAlsoWhenItsCallRaises) {
  key_.StartProcess(10002, 10157);
  struct Case {
    const char* method;
    std::function<void()> call;
  };
  Variant data, page_size(int32_t{10}), page_info, type(int32_t{0}), last, output;
  Variant page_request("<GetData LogicalComponentName=\"POLIZAS\"/>");
  TXMLGetData request;
  request.SetLogicalComponentName("POLIZAS");
  const std::string xml = request.ToXML();
  const Case cases[] = {
      {"GetData", [&] { process_->GetData("D-77", xml, data); }},
      {"GetDataPage",
       [&] {
         process_->GetDataPageEx("D-77", "POLIZAS", data, page_size, Variant(), page_info,
                                 Variant());
       }},
      {"GetDataPageXML", [&] { process_->GetDataPageXML("D-77", page_request, data); }},
      {"Apply", [&] { process_->Apply("D-77", "POLIZAS", data, type, last); }},
      {"Execute", [&] { process_->Execute("D-77", "POLIZAS", Variant(), output); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Given a string, FailNext makes the call raise; given a variant, as in the next test, the
    // variant comes back as the call's result.
    key_.server().FailNext(c.method, std::string("El servidor se cayó"));
    EXPECT_NE(ErrorOf(c.call).find("El servidor se cayó"), std::string::npos);
    EXPECT_GT(process_->ConnectionCount(), 0u);
    EXPECT_EQ(process_->ConnectedCount(), 0u);
  }
  // A document that cannot be read never reaches a server, and closes too.
  process_->ReadServerEx("MOVIMIENTOS");
  // The document is cut off after "<GetData", and the parse error reports position 7.
  EXPECT_EQ(ErrorOf([&] { process_->GetData("D-77", "<GetData", data); }),
            "El documento de parámetros no es un documento XML válido (posición 7)");
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

// A failure result from the server is returned unchanged as GetData's value rather than thrown,
// and the connection is still closed.
TEST_F(ActiveProcessTest, AFailingResultComesBackAsTheServerSentIt) {
  Variant failure = key_.server().MessageResult(1000, "GetData", {"prueba"});
  key_.server().FailNext("GetData", failure);
  TXMLGetData request;
  request.SetLogicalComponentName("POLIZAS");
  Variant data;
  Variant result = process_->GetData("D-77", request.ToXML(), data);
  EXPECT_EQ(result, failure);
  EXPECT_EQ(process_->ConnectedCount(), 0u);
}

TEST_F(ActiveProcessTest, AnalyzeResultGivesAnAnalyserForAFailure) {
  // An empty variant holds no failure, so no analyser is made.
  EXPECT_TRUE(CallByName(*process_, "AnalyzeResult", DISPATCH_METHOD, {Variant()}).IsEmpty());

  TVarResult failure;
  failure.ErrorType = 16;
  failure.ErrorCode = 1594;
  failure.Message = "No fue posible crear el componente";
  failure.NativeMessage = "Clase no registrada";
  // A result with ErrorType 16 gives an analyser. ResultText puts the message first, then the
  // native message in parentheses, with a space at each end. Result hands back the same variant.
  Variant analysed = process_->AnalyzeResult(failure.ToVariant());
  ASSERT_EQ(analysed.vt(), VT_DISPATCH);
  IDispatchObject& analyser = *analysed.ToDispatch();
  auto get = [&](const char* name) { return CallByName(analyser, name, DISPATCH_PROPERTYGET); };
  EXPECT_TRUE(get("HasError").ToBool());
  EXPECT_EQ(get("ErrorCode").ToInt32(), 1594);
  EXPECT_EQ(get("Title").ToText(), "Atención");
  EXPECT_EQ(get("ResultText").ToText(),
            " No fue posible crear el componente (Clase no registrada) ");
  EXPECT_EQ(get("Result"), failure.ToVariant());

  // A value that is no result variant is the call's error.
  EXPECT_NE(ErrorOf([&] { process_->AnalyzeResult(Variant("texto")); }), "(sin error)");
}

// With the class registry cleared, an empty input still answers empty without logging AcP001. A
// real failure answers null and logs that the analyser class could not be created.
TEST_F(ActiveProcessTest, WithoutTheAnalyserAFailureAnswersNullAndIsLogged) {
  ClassRegistry::Instance().Clear();
  EXPECT_TRUE(process_->AnalyzeResult(Variant()).IsEmpty());
  EXPECT_EQ(key_.key().Log().find("(AcP001)"), std::string::npos);
  TVarResult failure;
  failure.ErrorType = 16;
  EXPECT_TRUE(process_->AnalyzeResult(failure.ToVariant()).IsNull());
  EXPECT_NE(key_.key().Log().find("No fue posible crear la clase Velmo_VResult.VResult - (AcP001)"),
            std::string::npos);
}

}  // namespace
}  // namespace orvex
