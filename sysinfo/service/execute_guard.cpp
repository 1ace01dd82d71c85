#include "sysinfo/service/execute_guard.h"

#include <system_error>

#include "common/uOvApplication.h"
#include "common/uOvRegistry.h"
#include "platform/state_root.h"
#include "platform/text.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Absolute, without ".." levels or control characters.
bool IsAcceptablePath(const std::string& text) {
  if (text.empty() || text[0] != '/' || HasControlCharacter(text)) return false;
  for (const fs::path& level : fs::path(text).relative_path()) {
    if (level == "..") return false;
  }
  return true;
}

// Whether a directory entry exists at `path`, a link counting as itself.
bool EntryExists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A real folder, not a link to one.
bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

std::vector<fs::path> ResolveAll(const std::vector<fs::path>& folders) {
  std::vector<fs::path> resolved;
  for (const fs::path& folder : folders) {
    std::optional<fs::path> r = ResolveExecutePath(folder.string());
    // The file system's root would let everything through.
    if (!r || *r == r->root_path()) continue;
    resolved.push_back(*r);
  }
  return resolved;
}

void AddFolder(std::vector<fs::path>& folders, const std::string& value) {
  if (!value.empty() && value[0] == '/') folders.emplace_back(value);
}

}  // namespace

std::string InvalidPathMessage(const std::string& path) {
  return "La ruta " + path + " no es válida";
}

std::string OutsidePathMessage(const std::string& path) {
  return "La ruta " + path + " está fuera de las carpetas de la instalación";
}

std::optional<fs::path> ResolveExecutePath(const std::string& text) {
  if (!IsAcceptablePath(text)) return std::nullopt;
  std::vector<fs::path> levels;
  for (const fs::path& level : fs::path(text).relative_path()) {
    if (level.empty() || level == ".") continue;
    levels.push_back(level);
  }
  // The deepest existing entry, resolved with its links; the levels below it
  // do not exist, so they hold no link and are appended as they are.
  size_t existing = 0;
  fs::path probe = "/";
  while (existing < levels.size() && EntryExists(probe / levels[existing])) {
    probe /= levels[existing];
    ++existing;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(probe, ec);
  if (ec) return std::nullopt;
  for (size_t i = existing; i < levels.size(); ++i) resolved /= levels[i];
  return resolved;
}

bool IsSameOrBelow(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing "/" of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

TInstallationFolders::TInstallationFolders(const std::vector<fs::path>& roots,
                                           const std::vector<fs::path>& work_folders)
    : roots_(ResolveAll(roots)), work_folders_(ResolveAll(work_folders)) {}

TInstallationFolders TInstallationFolders::FromConfiguration() {
  std::vector<fs::path> roots;
  THKEY_InstallKeys_LM_Velmo velmo;
  for (const std::string& key : velmo.Names()) {
    THKEY_VelmoConfig* config = velmo.Key(key);
    if (!config) continue;
    AddFolder(roots, config->SystemDir());
    try {
      AddFolder(roots, config->Client().SystemDir());
    } catch (const std::exception&) {
      // A platform key without a Client subkey has no client folder.
    }
  }
  THKEY_InstallKeys_LM_Dravo dravo;
  for (int i = 0; i < dravo.Count(); ++i) {
    THKEY_DravoConfig* config = dravo.KeyAt(i);
    if (!config) continue;
    AddFolder(roots, config->SystemDir());
    AddFolder(roots, config->ServersystemDir());
  }
  fs::path orvex = CommonProgramFilesDir() / "Orvex";
  for (const char* part : {"Cliente", "Compartido", "Servidor"}) roots.push_back(orvex / part);

  // Work folders: every level below the data folder must be a real folder,
  // since users may create entries in the data folder and its key folders.
  std::vector<fs::path> work_folders;
  std::string data = TOvApplication::GetCommonDataFolder();
  std::vector<std::string> keys = velmo.Names();
  keys.insert(keys.end(), dravo.Names().begin(), dravo.Names().end());
  for (const std::string& key : keys) {
    std::string sub = key;
    if (data.empty() || !TOvApplication::SanitizeFolder(sub) || sub.find('/') + 1 != sub.size()) {
      continue;  // a key that is not a single folder level
    }
    fs::path key_folder = fs::path(data) / sub.substr(0, sub.size() - 1);
    fs::path wrk = key_folder / "Wrk";
    if (IsRealFolder(key_folder) && IsRealFolder(wrk)) work_folders.push_back(wrk);
  }
  return TInstallationFolders(roots, work_folders);
}

void TInstallationFolders::CheckFolder(const std::string& shown,
                                       const std::optional<fs::path>& folder) const {
  if (!folder) throw EExecutePath(InvalidPathMessage(shown));
  for (const fs::path& root : roots_) {
    if (IsSameOrBelow(*folder, root)) return;
  }
  throw EExecutePath(OutsidePathMessage(shown));
}

void TInstallationFolders::CheckDestination(const std::string& destination) const {
  if (!IsAcceptablePath(destination) || destination.back() == '/' ||
      fs::path(destination).filename() == ".") {
    throw EExecutePath(InvalidPathMessage(destination));
  }
  // The folder that holds the file, resolved; the file's own name is kept.
  std::string folder = fs::path(destination).parent_path().string();
  CheckFolder(destination, ResolveExecutePath(folder.empty() ? "/" : folder));
}

void TInstallationFolders::CheckExistingFile(const std::string& file) const {
  std::optional<fs::path> resolved = ResolveExecutePath(file);
  if (!resolved) throw EExecutePath(InvalidPathMessage(file));
  CheckFolder(file, resolved->parent_path());
}

bool TInstallationFolders::InWorkFolder(const std::string& source) const {
  std::string folder = fs::path(source).parent_path().string();
  std::optional<fs::path> resolved = ResolveExecutePath(folder);
  if (!resolved) return false;
  for (const fs::path& work : work_folders_) {
    if (IsSameOrBelow(*resolved, work)) return true;
  }
  return false;
}

}  // namespace orvex
