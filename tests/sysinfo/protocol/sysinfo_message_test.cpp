#include "sysinfo/protocol/sysinfo_message.h"

#include <gtest/gtest.h>

#include <string>

#include "sysinfo/protocol/Lib_SysInfo.h"

namespace orvex {
namespace {

using namespace std::string_literals;

// Hand-written from the layout in sysinfo_message.h. Every hexadecimal escape
// ends its literal, so a following letter is never read as a digit.
const std::string kGetServerRequest =
    "OVSI"s "\x01" "\x01"                     // magic, version 1, kind request
    "\x0B" "Lib_SysInfo"                      // library
    "\x0B" "Svr_SysInfo"                      // service
    "\x09" "GetServer"                        // operation
    "\x02"                                    // 2 parameters
    "\x08" "HLNumber" "\x01"                  // "HLNumber", String
    "\x04\x00\x00\x00" "0001"                 //   length 4, text
    "\x0A" "DataOption" "\x03"                // "DataOption", Integer
    "\x02\x00\x00\x00";                       //   2

const std::string kGetServersRequest =
    "OVSI"s "\x01" "\x01"
    "\x0B" "Lib_SysInfo" "\x0B" "Svr_SysInfo"
    "\x0A" "GetServers"
    "\x01"
    "\x0A" "TypeSystem" "\x03" "\xFF\xFF\xFF\xFF";  // -1

const std::string kExecuteResponse =
    "OVSI"s "\x01" "\x03"                     // kind response
    "\x0B" "Lib_SysInfo" "\x0B" "Svr_SysInfo"
    "\x0F" "ExecuteResponse"
    "\x02"
    "\x06" "Result" "\x02"                    // Widestring
    "\x02\x00\x00\x00" "S\x00" "\xED\x00"     //   2 units: "Sí"
    "\x0C" "OutPutParams" "\x02"
    "\x00\x00\x00\x00";                       //   empty

const std::string kGetServicesResponse =
    "OVSI"s "\x01" "\x03"
    "\x0B" "Lib_SysInfo" "\x0C" "Svc_SysAdmin"
    "\x13" "GetServicesResponse"
    "\x02"
    "\x06" "Result" "\x04" "\x01"             // Boolean true
    "\x0C" "aServiceList" "\x05"              // ServiceList
    "\x02\x00\x00\x00"                        //   2 elements
    "\x04\x00\x00\x00" "Svc1" "\x01"          //   Name "Svc1", Start true
    "\x00\x00\x00\x00" "\x00";                //   Name "", Start false

const std::string kErrorResponse =
    "OVSI"s "\x01" "\x04"                     // kind error response
    "\x0B" "Lib_SysInfo" "\x0B" "Svr_SysInfo"
    "\x09" "GetClient"
    "\x09" "Exception"                        // error class
    "\x12\x00\x00\x00"                        // 18 bytes of message
    "Informaci\xC3\xB3n 9999.";

const std::string kInterruptServices =
    "OVSI"s "\x01" "\x02"                     // kind one-way request
    "\x0B" "Lib_SysInfo" "\x0C" "Svc_SysAdmin"
    "\x11" "InterruptServices"
    "\x00";                                   // no parameters

const std::string kNotUnderstood =
    "OVSI"s "\x01" "\x04"
    "\x0B" "Lib_SysInfo" "\x00" "\x00"        // no service, no operation
    "\x0F" "EInvalidMessage"
    "\x13\x00\x00\x00" "Mensaje incompleto.";

struct GoldenCase {
  const char* name;
  Message message;
  std::string bytes;
};

std::vector<GoldenCase> GoldenCases() {
  return {
      {"request", MakeRequest(kSvrSysInfo, "GetServer", {std::string("0001"), int32_t{2}}),
       kGetServerRequest},
      {"negative integer", MakeRequest(kSvrSysInfo, "GetServers", {int32_t{-1}}),
       kGetServersRequest},
      {"response with out parameter",
       MakeResponse(kSvrSysInfo, "Execute", {std::u16string(u"S\u00ED"), std::u16string()}),
       kExecuteResponse},
      {"service list",
       MakeResponse(kSvcSysAdmin, "GetServices", {true, ServiceList{{"Svc1", true}, {"", false}}}),
       kGetServicesResponse},
      {"error response",
       MakeErrorResponse(kSvrSysInfo, "GetClient", "Exception", "Información 9999."),
       kErrorResponse},
      {"one-way request", MakeRequest(kSvcSysAdmin, "InterruptServices", {}), kInterruptServices},
      {"error about a request not understood",
       MakeErrorResponse("", "", kInvalidMessageClass, "Mensaje incompleto."), kNotUnderstood},
  };
}

TEST(SysInfoMessage, GoldenVectorsEncodeAndDecode) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeMessage(c.message), c.bytes);
    EXPECT_EQ(DecodeMessage(c.bytes), c.message);
  }
}

TEST(SysInfoMessage, OneWayOperationsBuildOneWayRequests) {
  EXPECT_EQ(MakeRequest(kSvcSysAdmin, "ReleaseServices", {}).kind, MessageKind::kOneWayRequest);
  EXPECT_EQ(MakeRequest(kSvcSysAdmin, "ServicesInterrupted", {}).kind, MessageKind::kRequest);
  EXPECT_THROW(MakeResponse(kSvcSysAdmin, "InterruptServices", {}), MessageError);
}

// Each case is the GetServer request (or another valid message) with one
// fault written in by hand.
struct Rejection {
  const char* name;
  std::string bytes;
  std::string error;
};

const std::string kHead = "OVSI"s "\x01" "\x01" "\x0B" "Lib_SysInfo" "\x0B" "Svr_SysInfo";
const std::string kGetServer = "\x09" "GetServer";
const std::string kHl = "\x08" "HLNumber" "\x01" "\x04\x00\x00\x00" "0001"s;
const std::string kOption = "\x0A" "DataOption" "\x03" "\x02\x00\x00\x00"s;

std::vector<Rejection> Rejections() {
  const std::string services_head =
      "OVSI"s "\x01" "\x03" "\x0B" "Lib_SysInfo" "\x0C" "Svc_SysAdmin"
      "\x13" "GetServicesResponse" "\x02" "\x06" "Result" "\x04" "\x01"
      "\x0C" "aServiceList" "\x05";
  return {
      {"empty", "", "Mensaje incompleto."},
      {"truncated in a value", kGetServerRequest.substr(0, kGetServerRequest.size() - 1),
       "Mensaje incompleto."},
      {"truncated in a name", kHead + "\x09" "GetSer", "Mensaje incompleto."},
      {"bad magic", "OVSX" + kGetServerRequest.substr(4), "Mensaje no reconocido."},
      {"other version", "OVSI"s "\x02" + kGetServerRequest.substr(5),
       "Versión de mensaje no soportada."},
      {"unknown kind", "OVSI"s "\x01" "\x09" + kGetServerRequest.substr(6),
       "Tipo de mensaje desconocido."},
      {"unknown library",
       "OVSI"s "\x01" "\x01" "\x09" "Lib_Other" "\x0B" "Svr_SysInfo" + kGetServer + "\x02" + kHl +
           kOption,
       "Biblioteca desconocida: Lib_Other."},
      {"unknown service",
       "OVSI"s "\x01" "\x01" "\x0B" "Lib_SysInfo" "\x07" "Svr_Foo" + kGetServer + "\x02" + kHl +
           kOption,
       "Servicio desconocido: Svr_Foo."},
      {"unknown operation", kHead + "\x0A" "GetServerX" "\x02" + kHl + kOption,
       "Operación desconocida: Svr_SysInfo.GetServerX."},
      {"operation of the other service", kHead + "\x0B" "GetServices" "\x00"s,
       "Operación desconocida: Svr_SysInfo.GetServices."},
      {"name with a control character", kHead + "\x09" "GetS\x01rver" "\x00"s,
       "Nombre no válido en el mensaje."},
      {"name longer than 64", kHead + "\x41" + std::string(65, 'A'),
       "Nombre no válido en el mensaje."},
      {"parameters in the wrong order", kHead + kGetServer + "\x02" + kOption + kHl,
       "Parámetro inesperado en GetServer: se esperaba \"HLNumber\" y llegó \"DataOption\"."},
      {"parameter of the wrong type",
       kHead + kGetServer + "\x02" + kHl + "\x0A" "DataOption" "\x01" "\x01\x00\x00\x00" "2"s,
       "Tipo incorrecto del parámetro \"DataOption\" en GetServer: se esperaba Integer."},
      {"missing parameter", kHead + kGetServer + "\x01" + kHl,
       "Número de parámetros incorrecto en GetServer: se esperaban 2 y llegaron 1."},
      {"extra parameter",
       kHead + kGetServer + "\x03" + kHl + kOption + "\x05" "Extra" "\x03" "\x00\x00\x00\x00"s,
       "Número de parámetros incorrecto en GetServer: se esperaban 2 y llegaron 3."},
      {"string length beyond the message",
       kHead + kGetServer + "\x02" "\x08" "HLNumber" "\x01" "\xFF\xFF\xFF\xFF" "0001" + kOption,
       "Longitud fuera de rango en el mensaje."},
      {"wide length beyond the message",
       kHead + "\x07" "Execute" "\x02" "\x12" "ProcessLogicalName" "\x02" "\x00\x00\x00\x40"s,
       "Longitud fuera de rango en el mensaje."},
      {"service list count beyond the message", services_head + "\xE8\x03\x00\x00"s,
       "Longitud fuera de rango en el mensaje."},
      {"service list count over the bound",
       services_head + "\x01\x00\x01\x00"s + std::string(5 * 65537, '\0'),
       "Longitud fuera de rango en el mensaje."},
      {"boolean other than 0 or 1",
       "OVSI"s "\x01" "\x03" "\x0B" "Lib_SysInfo" "\x0C" "Svc_SysAdmin"
       "\x1B" "ServicesInterruptedResponse" "\x01" "\x06" "Result" "\x04" "\x02",
       "Valor lógico no válido en el mensaje."},
      {"bytes after the last field", kGetServerRequest + "\x00"s,
       "Datos sobrantes al final del mensaje."},
      {"one-way operation sent as a request",
       "OVSI"s "\x01" "\x01" "\x0B" "Lib_SysInfo" "\x0C" "Svc_SysAdmin"
       "\x11" "InterruptServices" "\x00",
       "Tipo de mensaje incorrecto para la operación InterruptServices."},
      {"response to a one-way operation",
       "OVSI"s "\x01" "\x03" "\x0B" "Lib_SysInfo" "\x0C" "Svc_SysAdmin"
       "\x19" "InterruptServicesResponse" "\x00",
       "Tipo de mensaje incorrecto para la operación InterruptServices."},
      {"response without its suffix",
       "OVSI"s "\x01" "\x03" + kHead.substr(6) + kGetServer + "\x01" "\x06" "Result" "\x01"
           "\x00\x00\x00\x00"s,
       "Respuesta sin nombre de respuesta: GetServer."},
      {"oversize", std::string(kMaxMessageSize + 1, 'O'), "Mensaje demasiado grande."},
  };
}

TEST(SysInfoMessage, DecoderRejectsWithTheReason) {
  for (const Rejection& r : Rejections()) {
    SCOPED_TRACE(r.name);
    try {
      DecodeMessage(r.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const MessageError& e) {
      EXPECT_EQ(std::string(e.what()), r.error);
    }
  }
}

TEST(SysInfoMessage, BuildersCheckTheDeclaration) {
  struct Case {
    const char* name;
    std::string operation;
    std::vector<Value> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"swapped", "GetServer", {int32_t{2}, std::string("0001")},
       "Tipo incorrecto del parámetro \"HLNumber\" en GetServer: se esperaba String."},
      {"missing", "GetServer", {std::string("0001")},
       "Número de parámetros incorrecto en GetServer: se esperaban 2 y llegaron 1."},
      {"narrow text for a wide one", "Execute", {std::string("a"), std::u16string(u"b")},
       "Tipo incorrecto del parámetro \"ProcessLogicalName\" en Execute: se esperaba "
       "Widestring."},
      {"unknown", "Nada", {}, "Operación desconocida: Svr_SysInfo.Nada."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MakeRequest(kSvrSysInfo, c.operation, c.values);
      ADD_FAILURE() << "accepted";
    } catch (const MessageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(SysInfoMessage, ErrorResponsesAreBoundedAndNamed) {
  Message m = MakeErrorResponse(kSvrSysInfo, "GetServer", "bad class\n", std::string(1 << 20, 'x'));
  EXPECT_EQ(m.error_class, "Exception");
  EXPECT_EQ(m.error_message.size(), 64u << 10);
  EXPECT_EQ(DecodeMessage(EncodeMessage(m)), m);
}

TEST(LibSysInfoDeclaration, TablesHoldEveryOperation) {
  const std::vector<ServiceDecl>& services = LibSysInfoServices();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].operations.size(), 12u);
  EXPECT_EQ(services[1].operations.size(), 4u);
  const OperationDecl* execute = FindOperation(kSvrSysInfo, "Execute");
  ASSERT_NE(execute, nullptr);
  EXPECT_EQ(execute->id, "{8646649A-C9D1-43B7-9558-F7609C783855}");
  ASSERT_EQ(execute->ResponseParams().size(), 2u);
  EXPECT_EQ(execute->ResponseParams()[1].name, "OutPutParams");
  EXPECT_TRUE(FindOperation(kSvcSysAdmin, "ReleaseServices")->one_way());
  EXPECT_FALSE(FindOperation(kSvcSysAdmin, "ServicesInterrupted")->one_way());
  EXPECT_EQ(FindOperation(kSvrSysInfo, "getserver"), nullptr);
}

}  // namespace
}  // namespace orvex
