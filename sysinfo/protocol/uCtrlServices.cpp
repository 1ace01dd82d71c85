#include "sysinfo/protocol/uCtrlServices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/state_root.h"
#include "platform/text.h"

namespace orvex {

namespace {

// No state word is longer; a larger file is read only this far.
constexpr size_t kMaxStateText = 64;

[[noreturn]] void Unreadable(const std::filesystem::path& file, std::string_view reason) {
  throw ECtrlServices("No fue posible leer el estado del servicio en " + file.string() + ": " +
                      std::string(reason));
}

// Closes the descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether another open file holds a lock on it: a shared lock is refused
// only when somebody holds the exclusive one.
bool LockedByOther(int fd, const std::filesystem::path& file) {
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return true;
    if (errno != EINTR) Unreadable(file, std::strerror(errno));
  }
  ::flock(fd, LOCK_UN);
  return false;
}

std::string ReadText(int fd, const std::filesystem::path& file) {
  char buffer[kMaxStateText];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) Unreadable(file, std::strerror(errno));
  return std::string(buffer, static_cast<size_t>(n));
}

int StateOfWord(const std::string& word) {
  if (word == "running") return ssRunning;
  if (word == "paused") return ssPaused;
  if (word == "stopped") return ssStopped;
  return ssUnknown;
}

}  // namespace

std::string ServiceStateName(int state) {
  switch (state) {
    case ssStopped: return "detenido";
    case ssStartPending: return "pendiente de inicio";
    case ssStopPending: return "pendiente de detenerse";
    case ssRunning: return "";
    case ssContinuePending: return "pendiente de continuar";
    case ssPausePending: return "pendiente de pausado";
    case ssPaused: return "pausado";
    default: return "desconocido";
  }
}

int GetServiceState(const std::filesystem::path& state_file) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the caller.
  int fd = ::open(state_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ssStopped;
    Unreadable(state_file, std::strerror(errno));
  }
  Descriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) Unreadable(state_file, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Unreadable(state_file, "no es un archivo regular");
  if (!LockedByOther(fd, state_file)) return ssStopped;
  return StateOfWord(Trim(ReadText(fd, state_file)));
}

int GetServiceState() { return GetServiceState(ServiceStateFile()); }

}  // namespace orvex
