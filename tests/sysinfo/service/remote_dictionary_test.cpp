// The dictionary connection string of an installation whose server is
// another machine, fetched from the application-server double (a separate
// program on the loopback) over the socket connection.
#include "sysinfo/service/remote_dictionary.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "remoting/UControlesMix.h"
#include "platform/automation/automation_error.h"
#include "platform/spawn.h"
#include "tests/sysinfo/service/store_fixture.h"

namespace orvex::test {
namespace {

constexpr const char* kPlain =
    "Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=VELMO1001;User ID=velmo;"
    "Password=secreto1001;Data Source= SRV-REMOTO;";

// A port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class RemoteDictionaryTest : public StoreTest {
 protected:
  // Starts the double with a fixture of installation 1001 whose dictionary
  // connection string is kPlain enciphered for this machine's key file.
  void StartDouble() {
    std::string fixture = Root() + "/double";
    WriteFile(fixture + "/server.ini",
              "[Servidor]\nHLNumber=1001\nSystemVersion=5.1\nSystemMode=1\n\n[Diccionario]\nConnectionStringHex=" +
                  CipherForInstallation("1001", kPlain) + "\n");
    double_ = std::make_unique<Subprocess>(
        std::vector<std::string>{BinPath("ovappserver-double"), "--port", "0", "--fixture", fixture});
    const std::string banner = "escuchando en 127.0.0.1:";
    for (int i = 0; i < 600 && double_->out().find('\n') == std::string::npos && !double_->Ended(); ++i) {
      double_->Wait(std::chrono::milliseconds(50));
    }
    size_t at = double_->out().find(banner);
    ASSERT_NE(at, std::string::npos) << double_->out() << double_->err();
    port_ = std::stoi(double_->out().substr(at + banner.size()));
  }
  void TearDown() override {
    if (double_) {
      double_->Kill(SIGTERM);
      double_->Wait(std::chrono::seconds(30));
    }
  }
  // 1001 on the platform, its server another machine, its client record
  // pointing at the double.
  void InstallRemote1001(int port, int conn_type = 2) {
    Batch([&] {
      Platform1001("OTRA-MAQUINA");
      VelmoClient("1001", "DataCompName", S("127.0.0.1"));
      VelmoClient("1001", "DataPort", N(static_cast<uint32_t>(port)));
      VelmoClient("1001", "DataConnType", N(static_cast<uint32_t>(conn_type)));
      VelmoClient("1001", "DataTimeout", N(20000));
    });
  }
  RemoteDictionaryRequest Request(int port) {
    RemoteDictionaryRequest request;
    request.key = "1001";
    request.DataCompName = "127.0.0.1";
    request.DataPort = port;
    request.DataTimeout = 20000;
    return request;
  }

  std::unique_ptr<Subprocess> double_;
  int port_ = 0;
};

TEST_F(RemoteDictionaryTest, OvSysInfoAnswersDictionaryCnxnStrForAnInstallationWhoseServerIsTheDouble) {
  StartDouble();
  InstallRemote1001(port_);
  InstallRemoteDictionaryFetcher();
  const std::string expected = std::string("DictionaryCnxnStr=") + kPlain + "\r\n";
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 2), expected);
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 2), expected);
}

TEST_F(RemoteDictionaryTest, TheFetcherReturnsTheEncipheredTextAndTheServersRefusal) {
  StartDouble();
  std::string hex = FetchRemoteDictionary(Request(port_));
  EXPECT_EQ(DecipherForInstallation("1001", hex), kPlain);

  RemoteDictionaryRequest other = Request(port_);
  other.key = "9999";
  try {
    FetchRemoteDictionary(other);
    ADD_FAILURE();
  } catch (const AutomationError& e) {  // the server's refusal, as it sent it
    EXPECT_STREQ(e.what(), "La llave 9999 no corresponde a este servidor");
  }
}

TEST_F(RemoteDictionaryTest, NoServerOrAConnectionTypeThisSystemLacksGivesNothing) {
  int closed = ClosedPort();
  try {
    FetchRemoteDictionary(Request(closed));
    ADD_FAILURE();
  } catch (const TNoSocketServerConectionDv& e) {
    EXPECT_STREQ(e.what(),
                 "Ocurrió un error accediendo al servidor de sockets. Verfique que el servicio se encuentre "
                 "funcionando en el servidor 127.0.0.1.");
  }
  RemoteDictionaryRequest dcom = Request(closed);
  dcom.DataConnType = 0;
  EXPECT_THROW(FetchRemoteDictionary(dcom), EConnectionTypeNotAvailable);

  InstallRemoteDictionaryFetcher();
  for (int type : {2, 0}) {
    InstallRemote1001(closed, type);
    EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 2), "DictionaryCnxnStr=\r\n") << type;
  }
}

}  // namespace
}  // namespace orvex::test
