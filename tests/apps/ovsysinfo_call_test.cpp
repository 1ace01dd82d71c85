// ovsysinfo-call against a server of the test's own on loopback: what it
// sends, what it prints, and its exit statuses.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_server.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::RunResult;

std::string Text(const Value& value) { return std::get<std::string>(value); }

class OvSysInfoCallTest : public ::testing::Test {
 protected:
  OvSysInfoCallTest() {
    SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
    options.port = 0;
    options.io_timeout = 20000ms;
    server_ = std::make_unique<SysInfoServer>(options);
    Answer(kSvrSysInfo, "GetClient", [](const auto& in) -> std::vector<Value> {
      return {"HLNumber=" + Text(in[0]) + "\r\nUserName=" + Text(in[1]) +
              "\r\nDataOption=" + std::to_string(std::get<int32_t>(in[2])) + "\r\n"};
    });
    Answer(kSvrSysInfo, "GetServers", [](const auto&) -> std::vector<Value> {
      return {std::string("SysInfoException=Error en GetServers, con el detalle : (x)\r\n")};
    });
    Answer(kSvrSysInfo, "GetServer", [](const auto&) -> std::vector<Value> {
      throw std::runtime_error("Falla del servidor");
    });
    Answer(kSvrSysInfo, "SetPlatformClient", [](const auto& in) -> std::vector<Value> {
      return {Text(in[0]).size() >= 3};
    });
    Answer(kSvrSysInfo, "Execute", [](const auto& in) -> std::vector<Value> {
      return {std::u16string(u"Hecho: ") + std::get<std::u16string>(in[0]),
              std::get<std::u16string>(in[1])};
    });
    Answer(kSvcSysAdmin, "GetServices", [](const auto&) -> std::vector<Value> {
      return {true, ServiceList{{"SvcA", true}, {"SvcB", false}}};
    });
    server_->Start();
    test::WriteFile(root_ / "var/lib/Orvex/Services.Ini",
                    "[SysInfoService]\nPort=" + std::to_string(server_->port()) + "\n");
  }

  void Answer(std::string_view service, const std::string& operation,
              std::function<std::vector<Value>(const std::vector<Value>&)> answer) {
    server_->Handle(service, operation,
                    [this, answer](const CallContext&, const std::vector<Value>& in) {
                      {
                        std::lock_guard<std::mutex> lock(mutex_);
                        received_ = in;
                      }
                      return answer(in);
                    });
  }

  std::vector<Value> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  static RunResult Call(std::vector<std::string> args) {
    args.insert(args.begin(), test::BinPath("ovsysinfo-call"));
    return test::Run(args);
  }

  test::TempRoot root_;
  std::unique_ptr<SysInfoServer> server_;
  std::mutex mutex_;
  std::vector<Value> received_;
};

TEST_F(OvSysInfoCallTest, PrintsTheResultAsReceived) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"GetClient", "DataOption=3", "HLNumber=1001", "UserName=PEPE"},
       "HLNumber=1001\r\nUserName=PEPE\r\nDataOption=3\r\n"},
      // An error text is an answer too.
      {{"GetServers", "TypeSystem=2"}, "SysInfoException=Error en GetServers, con el detalle : (x)\r\n"},
      {{"SetPlatformClient", "SysInfo=A=1"}, "True"},
      {{"setplatformclient", "sysinfo=A"}, "False"},
      {{"Execute", "ProcessLogicalName=Eco", "InputParams=ñandú"}, "Hecho: Eco"},
      {{"--out", "OutPutParams", "Execute", "ProcessLogicalName=Eco", "InputParams=ñandú"}, "ñandú"},
      {{"--admin", "GetServices"}, "True"},
      {{"--admin", "--out", "aServiceList", "GetServices"}, "SvcA=True\nSvcB=False\n"},
  };
  for (const Case& c : cases) {
    RunResult result = Call(c.args);
    EXPECT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[0];
  }
}

TEST_F(OvSysInfoCallTest, ValuesTakeEscapesAndFiles) {
  struct Case {
    std::string value;
    std::string sent;
  } cases[] = {
      {"A=1\\r\\nB=2\\tC\\r\\n", "A=1\r\nB=2\tC\r\n"},
      {"DOMINIO\\\\USUARIO y C:\\dir\\", "DOMINIO\\USUARIO y C:\\dir\\"},
      {"@@arroba", "@arroba"},
      {"@" + (root_ / "valor.txt").string(), "X=1\r\nY=\\n\r\n"},
  };
  test::WriteFile(root_ / "valor.txt", "X=1\r\nY=\\n\r\n");
  for (const Case& c : cases) {
    RunResult result = Call({"SetPlatformClient", "SysInfo=" + c.value});
    EXPECT_EQ(result.status, 0) << c.value << ": " << result.err;
    std::vector<Value> received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Text(received[0]), c.sent) << c.value;
  }
}

TEST_F(OvSysInfoCallTest, PortOption) {
  test::WriteFile(root_ / "var/lib/Orvex/Services.Ini", "[SysInfoService]\nPort=1\n");
  EXPECT_EQ(Call({"GetServers", "TypeSystem=0"}).status, 1);
  RunResult result = Call({"--port", std::to_string(server_->port()), "GetServers", "TypeSystem=0"});
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(OvSysInfoCallTest, FailedCallsExitWithOne) {
  RunResult refused = Call({"GetServer", "HLNumber=1", "DataOption=0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Falla del servidor"), std::string::npos) << refused.err;

  server_->Stop();
  RunResult down = Call({"GetClients", "TypeSystem=0"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_FALSE(down.err.empty());
}

TEST_F(OvSysInfoCallTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port"},
      {"--port", "70000", "GetServers", "TypeSystem=0"},
      {"--bogus", "GetServers", "TypeSystem=0"},
      {"NoExiste"},
      {"GetServices"},  // an operation of the other service
      {"GetServers"},
      {"GetServers", "TypeSystem=0", "Otro=1"},
      {"GetServers", "TypeSystem=0", "TypeSystem=1"},
      {"GetServers", "TypeSystem"},
      {"GetServers", "TypeSystem=abc"},
      {"GetServers", "TypeSystem=99999999999"},
      {"GetServer", "HLNumber=1", "DataOption=1.5"},
      {"--out", "Nada", "GetServers", "TypeSystem=0"},
      {"--admin", "--out", "Result", "InterruptServices"},
      {"SetPlatformClient", "SysInfo=@/no/existe/archivo"},
  };
  for (const auto& args : cases) {
    RunResult result = Call(args);
    EXPECT_EQ(result.status, 2) << (args.empty() ? "" : args.back()) << ": " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Uso: ovsysinfo-call"), std::string::npos);
  }
}

TEST_F(OvSysInfoCallTest, HelpGoesToStandardOutput) {
  RunResult result = Call({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("sin agregar un salto de línea"), std::string::npos);
}

}  // namespace
}  // namespace orvex
