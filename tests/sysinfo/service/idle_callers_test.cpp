// A local user who opens many connections to the information service and
// sends nothing must not keep another user's call waiting: the service holds
// a bounded number of each user's connections, closes the rest at once, and
// closes the held ones when their request time has passed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/service/OvSysInfoService.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/wait.h"
#include "tests/sysinfo/service/store_fixture.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleConnections = 200;
constexpr int kPerUser = 32;
// Long enough that the held connections are still there when the other
// user's call is made, even on a loaded machine.
constexpr int kRequestSeconds = 10;

// Exit codes of the idle user's process.
enum IdleOutcome {
  kHeldAsExpected = 0,
  kCouldNotConnect = 10,
  kOverTheLimitNotClosed = 11,
  kNoGoSignal = 12,
  kHeldClosedTooEarly = 13,
  kHeldNeverClosed = 14,
};

// The connections of the idle user, and which of them the service closed.
class IdleConnections {
 public:
  bool Open(uint16_t port) {
    for (int i = 0; i < kIdleConnections; ++i) {
      try {
        sockets_.push_back(ConnectTcp("127.0.0.1", port, 10000ms));
      } catch (const ChannelError&) {
        return false;
      }
    }
    closed_.assign(sockets_.size(), false);
    return true;
  }

  // How many are still open, looking without waiting.
  int StillOpen() {
    int open = 0;
    for (size_t i = 0; i < sockets_.size(); ++i) {
      if (!closed_[i]) {
        char byte;
        ssize_t n = recv(sockets_[i].fd(), &byte, 1, MSG_DONTWAIT);
        closed_[i] = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (!closed_[i]) ++open;
    }
    return open;
  }

 private:
  std::vector<Socket> sockets_;
  std::vector<bool> closed_;
};

bool WaitForByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fd, &byte, 1) == 1;
}

class IdleCallersTest : public test::StoreTest {
 protected:
  IdleCallersTest() {
    port_ = test::FreeLoopbackPort();
    const std::string ini = DataFolder() + "Services.Ini";
    test::WriteFile(ini, "[SysInfoService]\nPort=" + std::to_string(port_) +
                             "\nRequestTimeout=" + std::to_string(kRequestSeconds) +
                             "\nMaxConnectionsPerUser=" + std::to_string(kPerUser) + "\n");
    chmod(ini.c_str(), 0644);
    InstallPlatform1001("OTRA-MAQUINA");
  }

  uint16_t port_ = 0;
};

TEST_F(IdleCallersTest, IdleConnectionsOfOneUserDoNotKeepAnotherWaiting) {
  if (!test::ThrowawayUser::Available()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  test::ThrowawayUser idle_user("idle");
  ASSERT_TRUE(idle_user.ok());
  TOvSysInfoService service;
  service.ServiceStart();
  ASSERT_TRUE(service.Listening());

  int ready[2], go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const uint16_t port = port_;
  std::future<int> idle = std::async(std::launch::async, [&] {
    return idle_user.RunAs([&] {
      IdleConnections connections;
      if (!connections.Open(port)) return int{kCouldNotConnect};
      // The connections over the user's limit are closed at once.
      if (!test::Eventually([&] { return connections.StillOpen() <= kPerUser; }, 30s) ||
          connections.StillOpen() != kPerUser) {
        return int{kOverTheLimitNotClosed};
      }
      if (write(ready[1], "r", 1) != 1) return int{kNoGoSignal};
      if (!WaitForByte(go[0], 60s)) return int{kNoGoSignal};
      // The other user's call was answered while these were held...
      if (connections.StillOpen() != kPerUser) return int{kHeldClosedTooEarly};
      // ...and the service lets them go once their request time has passed.
      if (!test::Eventually([&] { return connections.StillOpen() == 0; }, 60s)) {
        return int{kHeldNeverClosed};
      }
      return int{kHeldAsExpected};
    });
  });

  const bool held = WaitForByte(ready[0], 90s);
  std::string answer;
  if (held) {
    SysInfoClientOptions client = ClientOptionsFrom(DefaultSysInfoSettings());
    client.port = port_;
    try {
      answer = std::get<std::string>(
          CallSysInfo(client, kSvrSysInfo, "GetClient", {std::string("1001"), std::string(""),
                                                         int32_t{0}}).at(0));
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
  }
  EXPECT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(idle.get(), kHeldAsExpected);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  ASSERT_TRUE(held);
  EXPECT_NE(answer.find("HLNumber=1001\r\n"), std::string::npos) << answer;
  service.ServiceStop();
}

}  // namespace
}  // namespace orvex
