// File work a privileged program does for a user, in folders users can write.
//
// Two rules keep such work from being turned against the machine:
//  - a path is walked from a descriptor of a trusted folder with openat2
//    (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), so no
//    link and no ".." planted by a user can lead it elsewhere, and nothing is
//    looked at twice by name (no check-then-use);
//  - the work runs under the user's own file-system identity (fsuid, fsgid and
//    supplementary groups of the calling thread only), so the kernel refuses
//    what the user could not do.
//
// Errors are std::system_error carrying the errno; their what() is Spanish.
// Everything here acts on the calling thread only and is safe to use from
// several threads at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// openat2(dirfd, relative, how) confined below `dirfd`: no link of any kind
// is followed and ".." may not climb out. `flags` always gain O_CLOEXEC.
// Returns the descriptor, or -1 with errno set (ENOSYS on a kernel without
// openat2: callers must then refuse the work, never fall back to open()).
int OpenBeneath(int dirfd, std::string_view relative, int flags, mode_t mode = 0);

// Opens a folder by absolute path without following a link in its last
// level (O_DIRECTORY | O_NOFOLLOW | O_PATH is not used: the descriptor can
// be read). Throws std::system_error when it cannot.
UniqueFd OpenFolder(const std::string& path);

// Opens (creating when `create`) one folder level `name` inside `dirfd`.
// `name` must be a single level (no "/", not "." or ".."). A level that is a
// link or not a folder is refused with ELOOP / ENOTDIR. Throws
// std::system_error when it cannot.
UniqueFd OpenOrMakeLevel(int dirfd, const std::string& name, bool create, mode_t mode);

// The groups, primary group and uid a user's file work runs with.
struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, as getgrouplist gives them
};

// The identity of `uid` from the user database. Throws std::system_error
// (ENOENT) when the user does not exist.
FsIdentity IdentityOfUid(uid_t uid);

// While it lives, the calling thread's file-system identity is `who`'s:
// fsuid, fsgid and supplementary groups (the groups through the raw system
// call, which changes this thread only; glibc's setgroups changes them all).
// The identity is read back and the constructor throws std::system_error
// (EPERM) when it did not take; the destructor restores the earlier one.
// Switching to one's own identity is a no-op, so an unprivileged program can
// use it for its own user. A thread started while it lives inherits the
// identity, as threads inherit credentials.
class ScopedFsIdentity {
 public:
  explicit ScopedFsIdentity(const FsIdentity& who);
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

 private:
  bool changed_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
};

}  // namespace orvex
