// The download folder "TmpUpd" of a working folder, made fresh for each file
// fetched: whatever an earlier run left there is removed, then the folder is
// created with mode 0700, so that what root installs from it is what this
// process fetched and checked, and no other user can change it in between.
//
// The working folder must be a real folder (not a link) that either belongs
// to root or to us and that no one else may write, or that is sticky (as the
// data folder is), so no one can move our folder away. Files inside are made
// through the folder's descriptor, never by a path looked up again.
//
// Errors: EUpdate with a Spanish text naming the folder.
// Thread rule: one object, one thread.
#pragma once

#include <string>

#include "platform/fs_access.h"

namespace orvex {

inline constexpr const char* kDownloadFolderName = "TmpUpd";

class TDownloadFolder {
 public:
  // Removes `working_folder`/TmpUpd with its contents (without following a
  // link), creates it again (0700) and opens it.
  explicit TDownloadFolder(const std::string& working_folder);

  // The folder's path, without a trailing "/".
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
  int Fd() const { return fd_.get(); }

  // Creates the new file `name` (one level, no "/"), mode 0600; a file of
  // that name already there is removed first.
  UniqueFd CreateFile(const std::string& name) const;
  // Removes `name` inside the folder when it is there.
  void RemoveEntry(const std::string& name) const;
  bool Exists(const std::string& name) const;
  bool IsEmpty() const;
  // Removes the folder with its contents; errors are ignored (a leftover is
  // removed by the next run anyway).
  void Remove();

 private:
  std::string path_;
  UniqueFd working_;
  UniqueFd fd_;
};

// Removes the entry `name` of the folder `dirfd`: a file or link is
// unlinked, a folder emptied level by level (never following a link) and
// removed. False with errno set when something could not be removed.
bool RemoveTreeAt(int dirfd, const std::string& name);

}  // namespace orvex
