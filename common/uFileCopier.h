// TFileCopier copies or moves one file, optionally asking the user what to do
// when the copy fails (missing source, read-only destination, destination in
// use), and offers a backup-and-replace form that first renames the existing
// destination to ".BAK", so that a running program (the service's own) can be
// replaced.
//
// A copy never writes the destination in place: it writes a temporary file in
// the destination's folder and renames it over the destination, so the
// destination is always either the old file or the whole new one. The
// installed file gets a fixed mode, 0755 when the source could be executed and
// 0644 otherwise (never the source's own bits: a 0777 or set-user program
// copied by the service would become anyone's), belongs to root when the
// copier runs as root, and keeps the source's modification time (the update
// compares dates). A symbolic link at the destination is replaced, never
// written through. "Read-only" is the owner's write bit, tested in code
// because the service runs as root, which the kernel lets write anything.
//
// Every file operation is made relative to a descriptor of the file's folder
// (TFileInFolder): the service opens those folders itself, without following
// links, so a folder level swapped for a link during the copy changes nothing.
// The source is opened, examined and deleted under `source_identity` when one
// is set (the caller's file-system identity): the kernel then refuses what the
// caller could not read or delete. A move deletes the source only while the
// name in its folder is still the file that was copied (same device and
// inode). When the identity cannot be taken (a process without CAP_SETUID and
// CAP_SETGID), the call throws std::system_error whatever raise_on_failure
// says: the copy must not go on with the process's own rights.
//
// No shared state; one object per copy.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/ui_interface.h"
#include "platform/fs_access.h"

namespace orvex {

// Raised by a failed call when raise_on_failure is set; what() is last_error.
class FileCopierError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file named by an open folder and one name in it. `folder` is not owned
// (AT_FDCWD names the current folder); `shown` is the path messages name.
struct TFileInFolder {
  int folder = -1;
  std::string name;
  std::string shown;
};

class TFileCopier {
 public:
  // Dialogs, when shown, go to `ui`.
  explicit TFileCopier(UserInterface& ui = Ui());

  // Settings and results, read and written by the caller around a call.
  bool show_dialogs = true;        // ask the user when a copy fails
  bool overwrite = true;           // an existing destination may be replaced
  std::string last_error;          // message of the last failure
  bool replace_read_only = false;  // read-only destinations are made writable without asking
  bool raise_on_failure = true;    // a failed call throws FileCopierError(last_error)
  std::string backup_file;         // the ".BAK" name the last BackupAndCopy left behind
  // Whose file-system identity reads and deletes the source; none: this
  // process's own.
  std::optional<FsIdentity> source_identity;

  // Copies `source` to `destination`; with `move`, deletes the source after a
  // successful copy. Without dialogs a read-only destination is made writable
  // and tried once more when replace_read_only is set. Copying a file onto
  // itself fails. Returns whether the file was copied. The folders are
  // opened by their paths as the file system resolves them.
  bool Copy(const std::string& source, const std::string& destination, bool move);
  bool Copy(const TFileInFolder& source, const TFileInFolder& destination, bool move);

  // Renames the existing destination to its ".BAK" sibling (deleting an older
  // one) and copies the source in its place; sets backup_file on success.
  // When the copy fails the ".BAK" is renamed back, so the destination is
  // never left missing. Both files must exist.
  bool BackupAndCopy(const std::string& source, const std::string& destination, bool move);
  bool BackupAndCopy(const TFileInFolder& source, const TFileInFolder& destination, bool move);

  // Runs, when set, after a successful copy and before the source of a move
  // is looked at again: tests play a race there.
  static inline std::function<void()> before_source_delete_for_tests;

 private:
  bool TryCopy(const TFileInFolder& source, const TFileInFolder& destination, bool move);
  bool TryBackupAndCopy(const TFileInFolder& source, const TFileInFolder& destination, bool move);
  // The platform's copy; on success `copied` describes the source file read.
  bool PlatformCopy(const TFileInFolder& source, const TFileInFolder& destination,
                    struct stat& copied);
  void DeleteMovedSource(const TFileInFolder& source, const struct stat& copied);
  bool SourceExists(const TFileInFolder& source);
  // Asks what to do about the failed copy; true to try again.
  bool AskToRetry(const TFileInFolder& source, const TFileInFolder& destination);
  bool Finish(bool ok);

  UserInterface& ui_;
};

}  // namespace orvex
