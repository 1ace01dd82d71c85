#include "update/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/text.h"
#include "update/confined_path.h"

namespace orvex {

std::vector<std::string> FolderNames(int dirfd) {
  std::vector<std::string> names;
  int fd = dup(dirfd);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  rewinddir(dir);
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(dir);
  return names;
}

std::string NameOnDisk(int dirfd, const std::string& name) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  for (const std::string& entry : FolderNames(dirfd))
    if (EqualsNoCase(entry, name)) return entry;
  return name;
}

Walk WalkToParent(int base, const std::vector<std::string>& levels, UniqueFd& out, int& at) {
  at = base;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    std::string name = NameOnDisk(at, levels[i]);
    try {
      out = OpenOrMakeLevel(at, name, /*create=*/false, 0);
    } catch (const std::system_error& e) {
      struct stat st;
      if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Walk::kRefused;
      int err = e.code().value();
      return err == ENOENT || err == ENOTDIR ? Walk::kMissing : Walk::kRefused;
    }
    at = out.get();
  }
  return Walk::kOk;
}

ConfinedDelete DeleteFileBeneath(int base, std::string_view relative, std::string& why) {
  why.clear();
  ConfinedPath path = SplitConfinedPath(relative);
  if (!path.ok()) {
    why = ConfinedPathWhy(path.status);
    return ConfinedDelete::kRefused;
  }
  UniqueFd folder;
  int at = base;
  switch (WalkToParent(base, path.levels, folder, at)) {
    case Walk::kMissing:
      return ConfinedDelete::kMissing;
    case Walk::kRefused:
      why = "pasa por un enlace o por algo que no es una carpeta";
      return ConfinedDelete::kRefused;
    case Walk::kOk:
      break;
  }
  std::string leaf = NameOnDisk(at, path.levels.back());
  struct stat st;
  if (fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ConfinedDelete::kMissing : ConfinedDelete::kFailed;
  }
  // unlinkat without AT_REMOVEDIR refuses a folder and removes a link itself.
  return unlinkat(at, leaf.c_str(), 0) == 0 ? ConfinedDelete::kDeleted : ConfinedDelete::kFailed;
}

}  // namespace orvex
