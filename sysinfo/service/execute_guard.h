// Where the file processes of the service's Execute may work.
//
// The service copies and registers files with its own rights, so a path a
// caller sends must stay inside the installation's folders. The folders come
// from the service's own configuration, never from the caller:
//
//   roots          "SystemDir" of each platform key and of its Client
//                  subkey, "SystemDir" and "ServersystemDir" of each
//                  management-product key, and the common files folders
//                  <common files>/Orvex/Cliente/, Compartido/ and Servidor/
//   work folders   <data folder>/<key>/Wrk/ of every key, where the update
//                  administrator downloads and unpacks
//
// A path is resolved before it is judged: it must be absolute, without ".."
// levels or control characters; the deepest part of it that exists is
// resolved with its symbolic links (a dangling link is refused) and the rest
// appended, so a link cannot lead a path out of its root. Roots that are
// empty, relative or the file system's root are ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex {

// A path refused by the checks below. The message is Spanish and names the
// path.
class EExecutePath : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` with its symbolic links resolved as above; nullopt when it is not
// absolute, holds a ".." level or a control character, or a level cannot be
// resolved (a dangling link, no permission).
std::optional<std::filesystem::path> ResolveExecutePath(const std::string& text);

// Whether `path` is `folder` or lies below it (both resolved, compared level
// by level).
bool IsSameOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

class TInstallationFolders {
 public:
  // Resolved roots and work folders as given (tests); unusable ones ignored.
  TInstallationFolders(const std::vector<std::filesystem::path>& roots,
                       const std::vector<std::filesystem::path>& work_folders);

  // The folders of this machine's configuration, read afresh.
  static TInstallationFolders FromConfiguration();

  // Throws EExecutePath unless the folder that would hold the file
  // `destination` is a root or lies below one. The destination itself is
  // not resolved: a link there is replaced by the copy, not written through.
  void CheckDestination(const std::string& destination) const;
  // Throws EExecutePath unless the existing file `file`, resolved, lies
  // below a root.
  void CheckExistingFile(const std::string& file) const;
  // Whether the file `source` lies in a work folder (its folder resolved),
  // so that a move may delete it.
  bool InWorkFolder(const std::string& source) const;

  const std::vector<std::filesystem::path>& Roots() const { return roots_; }
  const std::vector<std::filesystem::path>& WorkFolders() const { return work_folders_; }

 private:
  void CheckFolder(const std::string& shown, const std::optional<std::filesystem::path>& folder) const;

  std::vector<std::filesystem::path> roots_;
  std::vector<std::filesystem::path> work_folders_;
};

// "La ruta <path> no es válida"
std::string InvalidPathMessage(const std::string& path);
// "La ruta <path> está fuera de las carpetas de la instalación"
std::string OutsidePathMessage(const std::string& path);

}  // namespace orvex
