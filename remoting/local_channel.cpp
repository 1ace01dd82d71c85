#include "remoting/local_channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/automation/automation_error.h"
#include "platform/runtime_dir.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void SystemFailure(const std::string& what) {
  throw std::runtime_error(what + " (" + std::strerror(errno) + ")");
}

// FNV-1a: a short, stable digest of the program path for the file names.
std::string PathDigest(const std::string& path) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

sockaddr_un AddressOf(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("Ruta de socket demasiado larga: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::mutex settings_mutex;
LocalChannelSettings settings;

}  // namespace

LocalChannelSettings CurrentLocalChannelSettings() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

void SetLocalChannelSettings(const LocalChannelSettings& new_settings) {
  std::lock_guard lock(settings_mutex);
  settings = new_settings;
}

fs::path EnsureRuntimeDir() { return OpenRuntimeDir().path; }

LocalServerFiles LocalServerFilesFor(const std::string& program_path) {
  std::error_code ec;
  fs::path program = fs::weakly_canonical(fs::absolute(program_path), ec);
  if (ec) program = fs::absolute(program_path);
  std::string stem = program.filename().string() + "-" + PathDigest(program.string());
  fs::path dir = EnsureRuntimeDir();
  return {dir / (stem + ".sock"), dir / (stem + ".lock"), dir / (stem + ".pid")};
}

std::string OwnProgramPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("No se pudo averiguar el programa en ejecución");
  return self.string();
}

uid_t PeerUid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    SystemFailure("No se pudo identificar al otro extremo del canal local");
  }
  return cred.uid;
}

int ConnectLocal(const fs::path& socket_path) {
  sockaddr_un address = AddressOf(socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) SystemFailure("No se pudo crear un socket local");
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
  try {
    if (PeerUid(fd) != geteuid()) throw AutomationError(kHrAccessDenied, "Acceso denegado");
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

FileLock::FileLock(const fs::path& path) : FileLock(path, false) {}

FileLock::FileLock(const fs::path& path, bool try_only) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) SystemFailure("No se pudo abrir " + path.string());
  int rc;
  do {
    rc = flock(fd_, LOCK_EX | (try_only ? LOCK_NB : 0));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    held_ = true;
  } else if (!try_only || errno != EWOULDBLOCK) {
    close(fd_);
    fd_ = -1;
    SystemFailure("No se pudo bloquear " + path.string());
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace orvex
