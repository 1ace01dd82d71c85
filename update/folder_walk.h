// Walking a relative path that comes from data below an opened folder,
// without following links, and deleting the file it names there.
//
// Names are found as the folder holds them: the exact name, else the first
// entry equal to it without regard to case (files the data names in another
// case than the disk). Every level is opened from the descriptor of the one
// before (platform/fs_access.h), so a link planted on the way, or a ".." a
// user could slip in, never leads out of the base folder.
//
// Pure functions of their arguments and the file system; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_access.h"

namespace orvex {

// The names in the folder `dirfd`, in the order the file system lists them.
std::vector<std::string> FolderNames(int dirfd);

// `name` as the folder holds it: the exact name when it exists, else the
// first entry equal to it without regard to case, else `name` itself.
std::string NameOnDisk(int dirfd, const std::string& name);

enum class Walk {
  kOk,
  kMissing,  // a level does not exist (or is a file where a folder is needed)
  kRefused,  // a level is a link or cannot be opened
};

// Opens the folder levels of `levels` except the last below `base`; `at`
// gets the innermost folder's descriptor (`base` for a single level), which
// `out` owns when it is not `base`.
Walk WalkToParent(int base, const std::vector<std::string>& levels, UniqueFd& out, int& at);

enum class ConfinedDelete {
  kDeleted,
  kMissing,  // nothing of that name: nothing to delete
  kRefused,  // the path could lead out of the base folder; `why` says how
  kFailed,   // it exists and could not be deleted (a folder, no right)
};

// Deletes the file `relative` names below `base` (a link in the file's own
// place is deleted as the link it is; nothing it points to is touched).
// `why` gets a Spanish reason for a refusal, fit to follow the path.
ConfinedDelete DeleteFileBeneath(int base, std::string_view relative, std::string& why);

}  // namespace orvex
