#include "update/download_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "update/update_error.h"

namespace orvex {
namespace {

constexpr int kMaxDepth = 64;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

EUpdate FolderError(const std::string& path, const std::string& why) {
  return EUpdate("No fue posible preparar la carpeta temporal " + path + ": " + why);
}

bool RemoveTreeAtDepth(int parent, const std::string& name, int depth) {
  if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  bool ok = true;
  for (const std::string& child : names) ok = RemoveTreeAtDepth(dirfd(dir), child, depth + 1) && ok;
  closedir(dir);
  if (!ok) return false;
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Whether no one else can move entries of the folder `fd` away: sticky, or
// ours (or root's) and writable by no one else.
bool FolderHoldsOurEntries(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_mode & S_ISVTX) return true;
  bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
  return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool RemoveTreeAt(int dirfd, const std::string& name) { return RemoveTreeAtDepth(dirfd, name, 0); }

TDownloadFolder::TDownloadFolder(const std::string& working_folder) {
  std::string base = working_folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  path_ = base + "/" + kDownloadFolderName;
  try {
    working_ = OpenFolder(base);
  } catch (const std::system_error& e) {
    throw FolderError(path_, e.what());
  }
  if (!FolderHoldsOurEntries(working_.get())) {
    throw FolderError(path_, "otros usuarios pueden modificar la carpeta de trabajo " + base);
  }
  if (!RemoveTreeAt(working_.get(), kDownloadFolderName)) {
    throw FolderError(path_, std::strerror(errno));
  }
  if (mkdirat(working_.get(), kDownloadFolderName, kFolderMode) != 0) {
    throw FolderError(path_, std::strerror(errno));
  }
  fd_.reset(
      openat(working_.get(), kDownloadFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd_.valid() || fstat(fd_.get(), &st) != 0) throw FolderError(path_, std::strerror(errno));
  // The umask may have narrowed the mode; it must be exactly ours and private.
  if (st.st_uid != geteuid() || fchmod(fd_.get(), kFolderMode) != 0) {
    throw FolderError(path_, "no pertenece a este usuario");
  }
}

UniqueFd TDownloadFolder::CreateFile(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw EUpdate("Nombre de archivo no válido: " + name);
  }
  RemoveEntry(name);
  UniqueFd fd(openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kFileMode));
  if (!fd.valid()) {
    throw EUpdate("No fue posible crear el archivo " + PathOf(name) + ": " + std::strerror(errno));
  }
  return fd;
}

void TDownloadFolder::RemoveEntry(const std::string& name) const {
  if (!RemoveTreeAt(fd_.get(), name)) {
    throw EUpdate("No fue posible eliminar " + PathOf(name) + ": " + std::strerror(errno));
  }
}

bool TDownloadFolder::Exists(const std::string& name) const {
  struct stat st {};
  return fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TDownloadFolder::IsEmpty() const {
  int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

void TDownloadFolder::Remove() {
  if (working_.valid()) RemoveTreeAt(working_.get(), kDownloadFolderName);
  fd_.reset();
}

}  // namespace orvex
