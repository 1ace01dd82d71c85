// TFileCopier copies or moves one file, optionally asking the user what to do
// when the copy fails (missing source, read-only destination, destination in
// use), and offers a backup-and-replace form that first renames the existing
// destination to ".BAK", so that a running program (the service's own) can be
// replaced.
//
// A copy never writes the destination in place: it writes a temporary file in
// the destination's folder, gives it the source's permission bits (never the
// set-user or set-group bits: the service copies as root) and modification
// time (the update compares dates), and renames it over the destination, so
// the destination is always either the old file or the whole new one. A
// symbolic link at the destination is replaced, never written through.
// "Read-only" is the owner's write bit, tested in code because the
// service runs as root, which the kernel lets write anything.
//
// No shared state; one object per copy.
#pragma once

#include <stdexcept>
#include <string>

#include "common/ui_interface.h"

namespace orvex {

// Raised by a failed call when raise_on_failure is set; what() is last_error.
class FileCopierError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

  // Copies `source` to `destination`; with `move`, deletes the source after a
  // successful copy. Without dialogs a read-only destination is made writable
  // and tried once more when replace_read_only is set. Copying a file onto
  // itself fails. Returns whether the file was copied.
  bool Copy(const std::string& source, const std::string& destination, bool move);

  // Renames the existing destination to its ".BAK" sibling (deleting an older
  // one) and copies the source in its place; sets backup_file on success.
  // When the copy fails the ".BAK" is renamed back, so the destination is
  // never left missing. Both files must exist.
  bool BackupAndCopy(const std::string& source, const std::string& destination, bool move);

 private:
  bool TryCopy(const std::string& source, const std::string& destination, bool move);
  bool TryBackupAndCopy(const std::string& source, const std::string& destination, bool move);
  // Asks what to do about the failed copy; true to try again.
  bool AskToRetry(const std::string& source, const std::string& destination);
  bool Finish(bool ok);

  UserInterface& ui_;
};

}  // namespace orvex
