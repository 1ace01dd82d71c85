// The program whose request the calling thread is serving over the local
// channel, so that a member can hold what a caller names to the caller: a
// window handle a program gives must be its own.
//
// Requests nest (a member that waits lets other peers' requests in), so the
// caller is kept per request: the innermost request being served is the
// caller, and the outer one's comes back when it ends.
#pragma once

#include <sys/types.h>

#include <optional>

namespace orvex {

struct LocalCaller {
  pid_t pid = 0;
  uid_t uid = 0;
};

// nullopt when the thread serves no request of another program now: an
// in-process call, a timer, a posted task.
std::optional<LocalCaller> CurrentLocalCaller();

// Makes `caller` the current one for the life of the object.
class LocalCallerScope {
 public:
  explicit LocalCallerScope(const std::optional<LocalCaller>& caller);
  ~LocalCallerScope();
  LocalCallerScope(const LocalCallerScope&) = delete;
  LocalCallerScope& operator=(const LocalCallerScope&) = delete;

 private:
  std::optional<LocalCaller> previous_;
};

// The process at the other end of the connected AF_UNIX socket `fd`, as the
// kernel recorded it when the connection was made; nullopt when unknown.
std::optional<LocalCaller> PeerOf(int fd);

}  // namespace orvex
