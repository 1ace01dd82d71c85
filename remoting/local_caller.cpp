#include "remoting/local_caller.h"

#include <sys/socket.h>

namespace orvex {
namespace {

thread_local std::optional<LocalCaller> current_caller;

}  // namespace

std::optional<LocalCaller> CurrentLocalCaller() { return current_caller; }

LocalCallerScope::LocalCallerScope(const std::optional<LocalCaller>& caller) : previous_(current_caller) {
  current_caller = caller;
}

LocalCallerScope::~LocalCallerScope() { current_caller = previous_; }

std::optional<LocalCaller> PeerOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred || cred.pid <= 0) {
    return std::nullopt;
  }
  return LocalCaller{cred.pid, cred.uid};
}

}  // namespace orvex
