// Where the file processes of the service's Execute may work, and the folder
// codes that name those places.
//
// The service copies and registers files with its own rights, so a path a
// caller sends must stay inside the installation's folders. Those folders are
// exactly what the folder codes of GETPATHFROMSTRINGCODE resolve to on this
// machine (FolderOfCode), for every installation key of the management
// product's tree, and the common files folders among them: the update
// administrator installs where the codes point, so the two must never
// disagree. A code that cannot be resolved for a key (an installation without
// a client folder) adds nothing.
//
//   roots          every folder a code resolves to
//   work folders   what "WORKINGDIR" resolves to, where the update
//                  administrator downloads and unpacks: a move may delete
//                  its source only there
//
// A path is resolved before it is judged: it must be absolute, without ".."
// levels or control characters; the deepest part of it that exists is
// resolved with its symbolic links (a dangling link is refused) and the rest
// appended, so a link cannot lead a path out of its root. Roots that are
// empty, relative or the file system's root are ignored.
//
// Files are then reached through folder descriptors opened level by level
// from "/" without following any link (OpenDestination, OpenSource), so a
// level swapped for a link after the check is refused instead of followed.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_access.h"

namespace orvex {

// A path refused by the checks below. The message is Spanish and names the
// path.
class EExecutePath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder code that is unknown or cannot be resolved; the message is the
// process's whole answer ("Constante no registrada (...)", the store's error).
class EFolderCode : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder codes, in the order GETPATHFROMSTRINGCODE documents them.
const std::vector<std::string_view>& FolderCodes();
// The folder `code` (compared without case) names for installation `key`,
// with or without a trailing "/" as GETPATHFROMSTRINGCODE answers it. Throws
// EFolderCode.
std::string FolderOfCode(const std::string& code, const std::string& key);

// `text` with its symbolic links resolved as above; nullopt when it is not
// absolute, holds a ".." level or a control character, or a level cannot be
// resolved (a dangling link, no permission).
std::optional<std::filesystem::path> ResolveExecutePath(const std::string& text);

// Whether `path` is `folder` or lies below it (both resolved, compared level
// by level).
bool IsSameOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

// A folder opened for a file in it, and the file's name (one level).
struct TOpenedPlace {
  UniqueFd folder;
  std::string name;
  bool without_links = false;  // the folder was reached without a link
};

class TInstallationFolders {
 public:
  // Resolved roots and work folders as given (tests); unusable ones ignored.
  TInstallationFolders(const std::vector<std::filesystem::path>& roots,
                       const std::vector<std::filesystem::path>& work_folders);

  // The folders of every folder code for every installation, read afresh.
  static TInstallationFolders FromConfiguration();

  // Throws EExecutePath unless the folder that would hold the file
  // `destination` is a root or lies below one. The destination itself is
  // not resolved: a link there is replaced by the copy, not written through.
  void CheckDestination(const std::string& destination) const;
  // CheckDestination, then opens the folder that holds `destination`,
  // creating the levels that are missing (root's, 0755; 1777 below a folder
  // of root's that is sticky and writable by all, as the data folder's levels
  // are). Throws EExecutePath (the message of CheckDestination, or "No fue
  // posible crear la carpeta <folder> (<reason>)").
  TOpenedPlace OpenDestination(const std::string& destination) const;
  // Throws EExecutePath unless the existing file `file`, resolved, lies
  // below a root.
  void CheckExistingFile(const std::string& file) const;
  // Whether the file `source` lies in a work folder (its folder resolved),
  // so that a move may delete it.
  bool InWorkFolder(const std::string& source) const;

  const std::vector<std::filesystem::path>& Roots() const { return roots_; }
  const std::vector<std::filesystem::path>& WorkFolders() const { return work_folders_; }

 private:
  void CheckFolder(const std::string& shown,
                   const std::optional<std::filesystem::path>& folder) const;

  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> work_folders_;
};

// Opens the folder of the absolute file path `source` with the calling
// thread's identity: without following links when it can be (so that a move
// may delete from it), else as the file system resolves it. The folder is
// invalid when it cannot be opened at all (the copy then fails as for a
// missing file).
TOpenedPlace OpenSource(const std::string& source);

// "La ruta <path> no es válida"
std::string InvalidPathMessage(const std::string& path);
// "La ruta <path> está fuera de las carpetas de la instalación"
std::string OutsidePathMessage(const std::string& path);

}  // namespace orvex
