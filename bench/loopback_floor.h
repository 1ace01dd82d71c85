// The floor the protocol benchmarks are read against: a bare loopback TCP
// call made the way the clients make theirs (connect, a small request, a
// small reply, close), served one thread per connection like the servers
// under test. Measured in the same run as what it is compared with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace orvex {

inline constexpr size_t kBareRequest = 64;
inline constexpr size_t kBareReply = 64;

inline bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The floor's server, started once per process: accepts, reads the
// request, writes the reply, closes. 0 when it cannot listen.
inline uint16_t BareServerPort() {
  static uint16_t port = [] {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 128) != 0) {
      return uint16_t{0};
    }
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([listener] {
      for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd] {
          char buf[kBareRequest];
          if (ReadFull(fd, buf, sizeof buf)) {
            char reply[kBareReply] = {};
            ssize_t ignored = send(fd, reply, sizeof reply, MSG_NOSIGNAL);
            (void)ignored;
          }
          close(fd);
        }).detach();
      }
    }).detach();
    return ntohs(addr.sin_port);
  }();
  return port;
}

// One bare call per iteration.
inline void RunBareTcpFloor(benchmark::State& state) {
  uint16_t port = BareServerPort();
  if (port == 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  char request[kBareRequest] = {};
  char reply[kBareReply];
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
              ReadFull(fd, reply, sizeof reply);
    close(fd);
    if (!ok) {
      state.SkipWithError("bare call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace orvex
