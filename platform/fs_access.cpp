#include "platform/fs_access.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvex {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool IsSingleLevel(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::vector<gid_t> ThreadGroups() {
  int n = getgroups(0, nullptr);
  if (n < 0) ThrowErrno(errno, "No fue posible leer los grupos del proceso");
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  if (n < 0) ThrowErrno(errno, "No fue posible leer los grupos del proceso");
  groups.resize(static_cast<size_t>(n));
  return groups;
}

// setgroups for this thread only: glibc's wrapper signals every thread.
int SetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}

// setfsuid/setfsgid answer the previous value and never fail visibly; asking
// with an invalid id changes nothing and answers the current one.
uid_t CurrentFsUid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int OpenBeneath(int dirfd, std::string_view relative, int flags, mode_t mode) {
  std::string path(relative);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

UniqueFd OpenFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "No fue posible abrir la carpeta " + path);
  return UniqueFd(fd);
}

UniqueFd OpenOrMakeLevel(int dirfd, const std::string& name, bool create, mode_t mode) {
  if (!IsSingleLevel(name)) ThrowErrno(EINVAL, "Nombre de carpeta no válido: " + name);
  if (create && mkdirat(dirfd, name.c_str(), mode) != 0 && errno != EEXIST)
    ThrowErrno(errno, "No fue posible crear la carpeta " + name);
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "No fue posible abrir la carpeta " + name);
  return UniqueFd(fd);
}

FsIdentity IdentityOfUid(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    ThrowErrno(ENOENT, "No existe el usuario " + std::to_string(uid));
  FsIdentity who;
  who.uid = uid;
  who.gid = pw.pw_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  who.groups = std::move(groups);
  return who;
}

ScopedFsIdentity::ScopedFsIdentity(const FsIdentity& who) {
  old_uid_ = CurrentFsUid();
  old_gid_ = CurrentFsGid();
  old_groups_ = ThreadGroups();
  if (who.uid == old_uid_ && who.gid == old_gid_ && who.groups == old_groups_) return;
  if (who.uid == old_uid_ && who.uid == geteuid() && who.uid != 0) {
    // An unprivileged program acting for itself cannot change its groups and
    // needs not: it already is that user.
    return;
  }
  changed_ = true;
  // Groups and gid first: once the fsuid is not root, the thread no longer
  // holds the file capabilities, though it keeps CAP_SETGID.
  bool ok = SetThreadGroups(who.groups) == 0;
  if (ok) {
    setfsgid(who.gid);
    setfsuid(who.uid);
    ok = CurrentFsUid() == who.uid && CurrentFsGid() == who.gid;
  }
  if (!ok) {
    this->~ScopedFsIdentity();
    ThrowErrno(EPERM, "No fue posible actuar con la identidad del usuario " +
                          std::to_string(who.uid));
  }
}

ScopedFsIdentity::~ScopedFsIdentity() {
  if (!changed_) return;
  changed_ = false;
  // The uid first: back to root, the thread gets its file capabilities again.
  setfsuid(old_uid_);
  setfsgid(old_gid_);
  SetThreadGroups(old_groups_);
}

}  // namespace orvex
