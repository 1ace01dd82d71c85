#include "platform/tcp_peer.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvex {
namespace {

// A listening socket on a loopback address and a free port.
class Listener {
 public:
  explicit Listener(const std::string& address) {
    sockaddr_storage ss{};
    if (address.find(':') == std::string::npos) {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      in.sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &in.sin_addr);
      len_ = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
      len_ = sizeof in6;
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len_) != 0 || listen(fd_, 8) != 0) {
      Close(fd_);
      return;
    }
    len_ = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len_);
  }
  ~Listener() { Close(fd_); }
  bool ok() const { return fd_ >= 0; }

  // A client socket connected to the listener from `family`'s loopback.
  int Connect(const std::string& to) const {
    sockaddr_storage ss = addr_;
    socklen_t len = len_;
    if (to.find(':') == std::string::npos && ss.ss_family == AF_INET6) {
      // Reach a dual-stack listener over IPv4.
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = reinterpret_cast<sockaddr_in6&>(ss).sin6_port;
      inet_pton(AF_INET, to.c_str(), &in.sin_addr);
      std::memcpy(&ss, &in, sizeof in);
      len = sizeof in;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) Close(fd);
    return fd;
  }
  int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

TEST(TcpPeer, UidOfALocalPeer) {
  struct Case {
    const char* listen;
    const char* connect;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "127.0.0.1"},  // IPv4-mapped peer of a dual-stack socket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    Listener listener(c.listen);
    if (!listener.ok()) continue;  // no IPv6 here
    int client = listener.Connect(c.connect);
    ASSERT_GE(client, 0);
    int server = listener.Accept();
    ASSERT_GE(server, 0);
    std::optional<uid_t> uid = TcpPeerUid(server);
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(*uid, getuid());
    Listener::Close(client);
    Listener::Close(server);
  }
}

TEST(TcpPeer, UidOfAnotherUsersPeer) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Listener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  const uid_t nobody = 65534;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    int fd = listener.Connect("127.0.0.1");
    char byte;
    // Stays connected until the parent has asked and closed.
    _exit(fd >= 0 && read(fd, &byte, 1) == 0 ? 0 : 3);
  }
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  std::optional<uid_t> uid = TcpPeerUid(server);
  Listener::Close(server);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, nobody);
}

TEST(TcpPeer, NoUidForAClosedPeer) {
  Listener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  int client = listener.Connect("127.0.0.1");
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  // The kernel reports a closing socket with uid 0; it must not pass for root.
  Listener::Close(client);
  EXPECT_FALSE(TcpPeerUid(server).has_value());
  Listener::Close(server);
}

TEST(TcpPeer, NoUidForOtherDescriptors) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(TcpPeerUid(pair[0]).has_value());
  close(pair[0]);
  close(pair[1]);
  int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(TcpPeerUid(unconnected).has_value());
  close(unconnected);
  EXPECT_FALSE(TcpPeerUid(-1).has_value());
}

}  // namespace
}  // namespace orvex
