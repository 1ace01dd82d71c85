#include "sysinfo/service/execute_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "common/uOvRegistry.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "sysinfo/protocol/data_text.h"
#include "sysinfo/service/uOvSysInfo.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kInstalledFolderMode = 0755;
constexpr mode_t kSharedFolderMode = 01777;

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

// ---------------------------------------------------------------------------
// Folder codes

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string WithoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The message an error text carries after "SysInfoException=".
std::string ErrorMessageOf(const std::string& text) {
  const std::string mark = std::string(kSysInfoException) + "=";
  size_t at = text.find(mark);
  std::string message = at == std::string::npos ? text : text.substr(at + mark.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// The folder `name` of a store answer; an error text becomes the error.
std::string StoreFolder(const std::string& answer, const std::string& key, std::string_view name) {
  if (IsSysInfoError(answer)) throw EFolderCode(ErrorMessageOf(answer));
  std::string folder;
  for (const auto& [n, v] : ParseDataText(answer)) {
    if (EqualsNoCase(n, name)) {
      folder = v;
      break;
    }
  }
  // An empty folder would turn into a relative path or the file system's root.
  if (folder.empty())
    throw EFolderCode("La llave " + key + " no tiene la carpeta " + std::string(name));
  return WithSlash(folder);
}

std::string ClientFolder(const std::string& key, std::string_view name) {
  return StoreFolder(TOvSysInfo::GetClient(key, "", 0), key, name);
}

std::string ServerFolder(const std::string& key, std::string_view name) {
  return StoreFolder(TOvSysInfo::GetServer(key, 0), key, name);
}

std::string CommonFilesOrvex(const char* part) {
  return WithSlash(WithoutSlash(CommonProgramFilesDir().string())) + "Orvex/" + part + "/";
}

std::string WindowsFolder() { return WithoutSlash(WindowsDir().string()); }

struct FolderCode {
  std::string_view code;
  bool needs_key;
  std::function<std::string(const std::string& key)> resolve;
};

const std::vector<FolderCode>& CodeTable() {
  static const std::vector<FolderCode> table = {
      {"OVAPLICATIONCLIENTFOLDER", true,
       [](const std::string& k) { return ClientFolder(k, "SystemDir"); }},
      {"WORKINGDIR", true, [](const std::string& k) { return ClientFolder(k, "WorkingDir"); }},
      {"OVCLIENTMEDIAFOLDER", true,
       [](const std::string& k) { return ClientFolder(k, "SystemDir") + "Multimedia/"; }},
      {"OVCLIENTMOVILFOLDERPALM", true,
       [](const std::string& k) { return ClientFolder(k, "SystemDir") + "Dispositivos/Palm/"; }},
      {"OVREPORTFOLDERCLIENT", true,
       [](const std::string& k) { return ClientFolder(k, "SystemDir") + "Reportes/"; }},
      {"WINSYSDIR", false,
       [](const std::string&) { return WithSlash(WindowsFolder()) + "system32"; }},
      {"WINDIR", false, [](const std::string&) { return WindowsFolder(); }},
      {"OVCOMMONFILESCLIENTE", false,
       [](const std::string&) { return CommonFilesOrvex("Cliente"); }},
      {"OVCOMMONFILESCOMPARTIDO", false,
       [](const std::string&) { return CommonFilesOrvex("Compartido"); }},
      {"FOLDER_FONTS", false,
       [](const std::string&) { return WithSlash(WindowsFolder()) + "Fonts"; }},
      {"OVSERVERAPPLICATION", true,
       [](const std::string& k) { return ServerFolder(k, "SystemDir"); }},
      {"OVCOMMONFILESSERVIDOR", false,
       [](const std::string&) { return CommonFilesOrvex("Servidor"); }},
  };
  return table;
}

const FolderCode* FindCode(std::string_view code) {
  for (const FolderCode& entry : CodeTable()) {
    if (EqualsNoCase(code, entry.code)) return &entry;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Descriptors

[[noreturn]] void ThrowCannotCreate(const fs::path& folder, int error) {
  throw EExecutePath("No fue posible crear la carpeta " + folder.string() + " (" +
                     std::strerror(error) + ")");
}

bool IsSharedFolder(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

// Opens (making it when missing) the level `name` below `parent`, never
// through a link. A new level is root's 0755, or shared like a shared parent.
UniqueFd OpenOrMakeInstalledLevel(int parent, const std::string& name, const fs::path& shown) {
  int fd = OpenBeneath(parent, name, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return UniqueFd(fd);
  if (errno != ENOENT) ThrowCannotCreate(shown, errno);
  struct stat parent_st {};
  if (fstat(parent, &parent_st) != 0) ThrowCannotCreate(shown, errno);
  const mode_t mode = IsSharedFolder(parent_st) ? kSharedFolderMode : kInstalledFolderMode;
  bool made = mkdirat(parent, name.c_str(), kInstalledFolderMode) == 0;
  if (!made && errno != EEXIST) ThrowCannotCreate(shown, errno);
  fd = OpenBeneath(parent, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) ThrowCannotCreate(shown, errno);
  UniqueFd level(fd);
  struct stat st {};
  // The umask narrowed the level we made; one someone else made meanwhile is
  // left as it is.
  if (made && fstat(level.get(), &st) == 0 && st.st_uid == geteuid()) fchmod(level.get(), mode);
  return level;
}

}  // namespace

const std::vector<std::string_view>& FolderCodes() {
  static const std::vector<std::string_view> codes = [] {
    std::vector<std::string_view> out;
    for (const FolderCode& entry : CodeTable()) out.push_back(entry.code);
    return out;
  }();
  return codes;
}

std::string FolderOfCode(const std::string& code, const std::string& key) {
  const FolderCode* entry = FindCode(code);
  if (!entry) throw EFolderCode("Constante no registrada (\"" + code + "\")");
  return entry->resolve(key);
}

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
  std::vector<fs::path> work_folders;
  auto add = [&](const FolderCode& entry, const std::string& key) {
    try {
      std::string folder = entry.resolve(key);
      if (folder.empty() || folder[0] != '/') return;
      roots.emplace_back(folder);
      if (entry.code == "WORKINGDIR") work_folders.emplace_back(folder);
    } catch (const std::exception&) {
      // This installation has no such folder.
    }
  };
  THKEY_InstallKeys_LM_Dravo dravo;
  for (const FolderCode& entry : CodeTable()) {
    if (!entry.needs_key) {
      add(entry, "");
      continue;
    }
    for (const std::string& key : dravo.Names()) add(entry, key);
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

TOpenedPlace TInstallationFolders::OpenDestination(const std::string& destination) const {
  CheckDestination(destination);
  std::string parent = fs::path(destination).parent_path().string();
  std::optional<fs::path> folder = ResolveExecutePath(parent.empty() ? "/" : parent);
  if (!folder) throw EExecutePath(InvalidPathMessage(destination));
  // The resolved folder holds no link: every level is opened without
  // following one, so a level swapped for a link since the check is refused.
  UniqueFd current = OpenFolder("/");
  fs::path walked = "/";
  for (const fs::path& level : folder->relative_path()) {
    if (level.empty()) continue;
    walked /= level;
    current = OpenOrMakeInstalledLevel(current.get(), level.string(), walked);
  }
  TOpenedPlace place;
  place.folder = std::move(current);
  place.name = fs::path(destination).filename().string();
  place.without_links = true;
  return place;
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

TOpenedPlace OpenSource(const std::string& source) {
  TOpenedPlace place;
  if (!IsAcceptablePath(source) || source.back() == '/') return place;
  fs::path path(source);
  place.name = path.filename().string();
  std::string folder = path.parent_path().string();
  std::string relative = fs::path(folder).relative_path().string();
  UniqueFd top = OpenFolder("/");
  int fd = relative.empty() ? fcntl(top.get(), F_DUPFD_CLOEXEC, 0)
                            : OpenBeneath(top.get(), relative, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    place.folder.reset(fd);
    place.without_links = true;
    return place;
  }
  if (errno != ELOOP && errno != EXDEV) return place;
  // A folder reached through a link may be read from, never deleted from.
  place.folder.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return place;
}

}  // namespace orvex
