// The folders the service keeps in the data folder for installations and
// users, and the reading of a file in a user's folder.
//
// Every level is reached from a descriptor of the data folder with openat2
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, see "platform/fs_access.h") and
// judged on its own descriptor, so nothing is looked at twice by name:
//   - an installation's folder and its "Wrk" belong to the service (root)
//     with mode 1777: user programs keep their own files there;
//   - "Usuarios", and a domain level below it, belong to the service with
//     mode 0755: only the service makes users' folders;
//   - a user's folder belongs to that user with mode 0700.
// A level that is anything else (another owner, a link, a file) was put there
// by someone else: it is logged with both owners, moved aside and made anew,
// so the call it stood in still succeeds. A level of the service with other
// permission bits is corrected; a user's folder made by the service before
// users' folders were theirs is handed to its user.
//
// Errors are EServiceFolder with a Spanish text. A kernel without openat2 is
// an error: the work is refused, never done by path. Safe to use from several
// threads at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_access.h"

namespace orvex {

class EServiceFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While it lives, the calling thread serves a call of `uid` (the service sets
// it around each call it serves). ActingUid() is the innermost one, or the
// process's effective uid when none is set.
class ScopedActingUid {
 public:
  explicit ScopedActingUid(uid_t uid);
  ~ScopedActingUid();
  ScopedActingUid(const ScopedActingUid&) = delete;
  ScopedActingUid& operator=(const ScopedActingUid&) = delete;

 private:
  std::optional<uid_t> previous_;
};
uid_t ActingUid();

// The domain part of TOvApplication::GetCurrentUserName(): the only domain a
// user name given to the service may carry.
std::string MachineDomain();

// The folder levels and the owner a "UserName" argument names.
struct SettingsUser {
  std::vector<std::string> levels;  // {"ANA"}, or {machine domain, "ANA"}
  FsIdentity identity;              // the folder's owner; file work runs as this user
};

// Resolves `user` (GetCurrentUserName() when empty): a bare login ("ANA", as
// the gateway sends it) or "DOMAIN\ANA" whose DOMAIN is MachineDomain()
// (without regard to case); anything else is refused. The folder belongs to
// the local user of that login, without regard to case (the user the calling
// thread acts for first, when the login is theirs), or, when there is no such
// user, to the user the calling thread acts for. Throws EServiceFolder.
SettingsUser ResolveSettingsUser(const std::string& user);

// The installation's working folder, data folder / `key` / "Wrk", made and
// judged as above; its path with a trailing "/". Throws EServiceFolder.
std::string MakeWorkingFolder(const std::string& key);

// A user's folder, data folder / `key` / "Usuarios" / user levels, open.
struct UserFolder {
  UniqueFd fd;
  std::string path;  // with a trailing "/", for texts only
};
UserFolder OpenUserFolder(const std::string& key, const SettingsUser& user);

enum class UserFileStatus { kOk, kMissing, kNotRegular, kTooLarge, kUnreadable };

struct UserFileText {
  UserFileStatus status = UserFileStatus::kUnreadable;
  std::string text;
  int error = 0;  // the errno behind kUnreadable
};

// Reads `name` in the folder open as `folder_fd` under the calling thread's
// file-system identity: never through a link (kNotRegular), never waiting on
// a pipe, at most `max_size` bytes. Throws EServiceFolder when the kernel has
// no openat2.
UserFileText ReadUserFile(int folder_fd, const std::string& name, size_t max_size);

}  // namespace orvex
