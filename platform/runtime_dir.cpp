#include "platform/runtime_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/state_root.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void SystemFailure(const std::string& what) {
  int code = errno;
  throw RuntimeDirError(code, what + " (" + std::strerror(code) + ")");
}

[[noreturn]] void UnsafeRuntimeLevel(const fs::path& level, const std::string& why) {
  throw RuntimeDirError(EACCES,
                        "Carpeta de ejecución no segura: " + level.string() + " (" + why + ")");
}

std::string OwnerName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(pw.pw_name) + " (" + std::to_string(uid) + ")";
  }
  return std::to_string(uid);
}

// A level above the runtime folder must be root's or ours, and no one else
// may replace its entries: writable only by its owner, or root's and sticky.
void CheckUpperLevel(int fd, const fs::path& level) {
  struct stat st;
  if (fstat(fd, &st) != 0) SystemFailure("No se pudo examinar la carpeta " + level.string());
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    UnsafeRuntimeLevel(level, "pertenece al usuario " + OwnerName(st.st_uid));
  }
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) {
    UnsafeRuntimeLevel(level, "otros usuarios pueden escribir en ella");
  }
}

// Opens level `name` below `parent`, creating it with exactly `mode` when it
// is missing; never through a link.
UniqueFd OpenOrCreateLevel(int parent, const std::string& name, mode_t mode) {
  bool created = mkdirat(parent, name.c_str(), mode) == 0;
  if (!created && errno != EEXIST) SystemFailure("No se pudo crear la carpeta " + name);
  UniqueFd fd = OpenOrMakeLevel(parent, name, false, 0);
  if (created && fchmod(fd.get(), mode) != 0)
    SystemFailure("No se pudo ajustar la carpeta " + name);
  return fd;
}

}  // namespace

RuntimeDir OpenRuntimeDir() {
  fs::path dir = UserRuntimeDir().lexically_normal();
  if (!dir.is_absolute())
    throw RuntimeDirError(EINVAL, "Carpeta de ejecución no válida: " + dir.string());
  std::vector<std::string> levels;
  for (const fs::path& part : dir.relative_path()) levels.push_back(part.string());
  // Levels above the user's own folder are shared (0755); the user's folder
  // (R/run/user/<uid> or $XDG_RUNTIME_DIR) and ours are private (0700).
  fs::path level = dir.root_path();
  UniqueFd fd = OpenFolder(level.string());
  CheckUpperLevel(fd.get(), level);
  for (size_t i = 0; i < levels.size(); ++i) {
    level /= levels[i];
    mode_t mode = i + 2 >= levels.size() ? 0700 : 0755;
    fd = OpenOrCreateLevel(fd.get(), levels[i], mode);
    if (i + 1 < levels.size()) CheckUpperLevel(fd.get(), level);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    throw RuntimeDirError(EACCES, "Carpeta de ejecución no segura: " + dir.string());
  }
  return {dir, std::move(fd)};
}

}  // namespace orvex
