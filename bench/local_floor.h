// The floor the local-channel benchmarks are read against: the same blocks
// a call exchanges, sent as bare bytes over an AF_UNIX socket pair to a
// thread that answers each request with a reply of the pattern's size.
// Measured in the same run as what it is compared with.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <thread>
#include <vector>

#include "bench/loopback_floor.h"
#include "remoting/DataBlockValues.h"

namespace orvex {

// Bytes of the blocks one call exchanges (header included).
struct Exchange {
  size_t request;
  size_t reply;  // 0: none
};

class NoObjects : public IObjectResolver {
 public:
  int32_t StoreObject(const DispatchPtr&) override { return 0; }
  std::optional<int32_t> PeerIndexOf(const IDispatchObject&) override { return std::nullopt; }
  DispatchPtr MakeProxy(int32_t) override { return nullptr; }
  DispatchPtr LocalObject(int32_t) override { return nullptr; }
};

// The size of a block holding `values` as the local channel writes them.
inline size_t BlockBytes(const std::vector<Variant>& values) {
  TDataBlock block;
  NoObjects objects;
  ValueCodecOptions options;
  options.local_extensions = true;
  for (const Variant& v : values) WriteValue(block, v, objects, options);
  return block.GetStream().size();
}

// Answers each request of `pattern` on `fd` until the peer closes.
inline void AnswerPattern(int fd, const std::vector<Exchange>& pattern) {
  std::vector<char> buffer(4096);
  for (;;) {
    for (const Exchange& e : pattern) {
      if (!ReadFull(fd, buffer.data(), e.request)) {
        close(fd);
        return;
      }
      if (e.reply > 0) send(fd, buffer.data(), e.reply, MSG_NOSIGNAL);
    }
  }
}

// Where the bare server runs: a thread of this process (for servers under
// test that are threads here) or a process of its own (for a server
// program), so that the floor pays the same wake-ups as what it floors.
enum class FloorServer { kThread, kProcess };

// One round of `pattern` per iteration, against a bare answering server.
inline void BareFloor(benchmark::State& state, const std::vector<Exchange>& pattern,
                      FloorServer where = FloorServer::kThread) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread server;
  pid_t child = -1;
  if (where == FloorServer::kThread) {
    server = std::thread([fd = fds[1], pattern] { AnswerPattern(fd, pattern); });
  } else {
    child = fork();
    if (child == 0) {
      close(fds[0]);
      AnswerPattern(fds[1], pattern);
      _exit(0);
    }
    close(fds[1]);
  }
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    for (const Exchange& e : pattern) {
      send(fds[0], buffer.data(), e.request, MSG_NOSIGNAL);
      if (e.reply > 0) ReadFull(fds[0], buffer.data(), e.reply);
    }
  }
  close(fds[0]);
  if (server.joinable()) server.join();
  if (child > 0) waitpid(child, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace orvex
