// The user's runtime folder (UserRuntimeDir: $XDG_RUNTIME_DIR/orvex, or
// R/run/user/<uid>/orvex below a state root of its own), where a user's
// programs keep what only they may reach: sockets, lock files, presence
// markers. It is made and opened here, once, with the checks that keep a
// planted or linked folder from being used.
//
// Errors are RuntimeDirError, or std::system_error from the level walk of
// fs_access.h; their what() is Spanish. Safe to call from several threads at
// once.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "platform/fs_access.h"

namespace orvex {

// A refused or failed runtime folder. code() is the errno of the failure, or
// EACCES for a folder refused as unsafe, EINVAL for a path that is not
// absolute.
class RuntimeDirError : public std::runtime_error {
 public:
  RuntimeDirError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct RuntimeDir {
  std::filesystem::path path;
  UniqueFd fd;  // the folder that was checked: work in it through this
};

// Opens the user's runtime folder, creating it level by level when missing
// (shared levels 0755, the user's folder and ours 0700), never through a
// link. Throws RuntimeDirError "Carpeta de ejecución no segura: <level>
// (<why>)" when a level above it belongs to someone other than root or the
// user, or others may replace its entries (a folder of root's with the
// sticky bit, such as /tmp, is fine), and "Carpeta de ejecución no segura:
// <path>" when the folder itself is not the user's alone.
RuntimeDir OpenRuntimeDir();

}  // namespace orvex
