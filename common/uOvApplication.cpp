#include "common/uOvApplication.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process_env.h"
#include "platform/registry.h"
#include "platform/state_root.h"
#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellFoldersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr std::string_view kWinLogonKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";
constexpr std::string_view kDefaultShell = "x-session-manager";
constexpr size_t kMaxUserNameLength = 250;
constexpr size_t kMaxTerminalNameLength = 49;

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string Truncate(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// One folder level made safe, or nullopt when it must be refused.
std::optional<std::string> SafeLevel(std::string level) {
  for (char& c : level) {
    if (std::strchr("/*?\"<>|", c) != nullptr && c != '\0') c = '-';
  }
  if (level.empty() || level == "." || level == ".." || HasControl(level)) return std::nullopt;
  return level;
}

// Splits a folder text at "\" into safe levels. `lenient` ignores backslashes
// at both ends (a sub-folder given as "Logs\"); otherwise every level must be
// there. nullopt when a level is refused.
std::optional<std::vector<std::string>> SafeLevels(std::string_view text, bool lenient) {
  if (lenient) {
    while (!text.empty() && text.front() == '\\') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
    if (text.empty()) return std::vector<std::string>{};
  }
  std::vector<std::string> levels;
  for (std::string& part : Split(text, '\\')) {
    std::optional<std::string> level = SafeLevel(std::move(part));
    if (!level) return std::nullopt;
    levels.push_back(std::move(*level));
  }
  return levels;
}

// Creates one level inside the data folder: sticky and writable by all when we
// make it, left alone when it is already a real folder, refused when the name
// is taken by anything else (a link planted there must not be followed).
bool MakeSharedLevel(std::string folder) {
  // A trailing "/" would make lstat follow a link.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (::mkdir(folder.c_str(), 0777) != 0) {
    if (errno != EEXIST) return false;
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return ::chmod(folder.c_str(), 01777) == 0;
}

// "Common AppData" as the registry gives it; its seeded default when the
// value is missing; nullopt when the hive cannot be read.
std::optional<std::string> CommonAppData() {
  try {
    std::optional<RegValue> value =
        Registry(RootKey::kLocalMachine).Read(kShellFoldersKey, "Common AppData");
    if (!value) return DefaultCommonAppData().string();
    return value->text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The data folder (created) followed by `levels` (created shared); empty text
// when anything fails.
std::string BuildDataFolder(const std::vector<std::string>& levels) {
  std::optional<std::string> value = CommonAppData();
  if (!value) return "";
  std::string base = TOvApplication::ExpandFirstVariable(*value);
  // A value written the platform's way ("%ALLUSERSPROFILE%\Application Data")
  // still names a folder here.
  base = ReplaceAll(base, "\\", "/");
  if (Trim(base).empty()) return "";
  if (!TOvApplication::ForceFolder(base)) return "";
  std::string folder = base + "Orvex/";
  if (!MakeSharedLevel(folder)) return "";
  for (const std::string& level : levels) {
    folder += level + "/";
    if (!MakeSharedLevel(folder)) return "";
  }
  return folder;
}

std::string UserNameOf(const std::string& login) {
  std::string domain = GetEnvOr("ORVEX_DOMAIN", ShortHostName());
  return Truncate(ToUpper(domain + "\\" + login), kMaxUserNameLength);
}

// The real file behind the shell program's name when it is a link found on
// PATH ("x-session-manager" is one), so that the running image matches too.
std::optional<std::string> RealShellName(const std::string& shell) {
  std::string path = GetEnvOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const std::string& dir : Split(path, ':')) {
    if (dir.empty()) continue;
    std::error_code ec;
    fs::path candidate = fs::path(dir) / shell;
    if (!fs::exists(candidate, ec)) continue;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    return real.filename().string();
  }
  return std::nullopt;
}

bool FolderHoldsNoCase(const std::string& folder, std::string_view name) {
  // Throws when the folder cannot be listed: the caller treats that as an error.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (EqualsNoCase(entry.path().filename().string(), name)) return true;
  }
  return false;
}

// The owner of a listening AF_UNIX socket at `path`, when one accepts a connection.
std::optional<uid_t> ReachableSocketOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A full backlog (EAGAIN) still means a server is there.
  bool reachable = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  if (!reachable) return std::nullopt;
  return st.st_uid;
}

// The local X socket DISPLAY names (":0", ":0.0", "unix:0"); empty for
// displays over the network, which give no proof of a local session.
std::string XSocketPath(const std::string& display) {
  size_t colon = display.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return "";
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
  return "/tmp/.X11-unix/X" + number;
}

// The owner of the reachable display's socket; nullopt when no display is reachable.
std::optional<uid_t> ReachableDisplayOwner() {
  std::string wayland = GetEnvOr("WAYLAND_DISPLAY", "");
  if (!wayland.empty()) {
    std::string path = wayland;
    if (path.front() != '/') {
      std::string runtime = GetEnvOr("XDG_RUNTIME_DIR", "");
      path = runtime.empty() ? "" : runtime + "/" + wayland;
    }
    if (!path.empty()) {
      if (auto owner = ReachableSocketOwner(path)) return owner;
    }
  }
  std::string x = XSocketPath(GetEnvOr("DISPLAY", ""));
  if (!x.empty()) return ReachableSocketOwner(x);
  return std::nullopt;
}

}  // namespace

std::string TOvApplication::GetCommonDataFolder(std::string_view sub) {
  std::optional<std::vector<std::string>> levels = SafeLevels(sub, true);
  if (!levels) return "";
  return BuildDataFolder(*levels);
}

std::string TOvApplication::GetUserDataFolder(std::string_view key, std::string_view user) {
  std::string name = user.empty() ? GetCurrentUserName() : std::string(user);
  std::optional<std::vector<std::string>> key_levels = SafeLevels(key, false);
  std::optional<std::vector<std::string>> user_levels = SafeLevels(name, false);
  if (!key_levels || !user_levels) return "";
  std::vector<std::string> levels = *key_levels;
  levels.push_back("Usuarios");
  levels.insert(levels.end(), user_levels->begin(), user_levels->end());
  return BuildDataFolder(levels);
}

std::string TOvApplication::GetCurrentUserName() { return UserNameOf(LoginName()); }

std::string TOvApplication::UserNameOfUid(uid_t uid) { return UserNameOf(LoginNameOfUid(uid)); }

std::string TOvApplication::GetShellProgram() {
  std::string shell(kDefaultShell);
  try {
    std::optional<RegValue> value = Registry(RootKey::kLocalMachine).Read(kWinLogonKey, "Shell");
    if (value) shell = Trim(value->text);
  } catch (const std::exception&) {
    // An unreadable hive: the seeded value.
  }
  if (shell.empty() || FindNoCase(shell, "explorer.exe") != std::string::npos) {
    return "explorer.exe";
  }
  size_t slash = shell.find_last_of("/\\");
  return slash == std::string::npos ? shell : shell.substr(slash + 1);
}

pid_t TOvApplication::OpenShellProcess() {
  try {
    std::vector<std::string> names{GetShellProgram()};
    if (auto real = RealShellName(names[0]); real && !EqualsNoCase(*real, names[0])) {
      names.push_back(*real);
    }
    const uint32_t own_session = OwnLoginSession();
    const uid_t own_uid = EffectiveUid();
    for (const ProcessInfo& process : ListProcesses()) {
      bool named = false;
      for (const std::string& name : names) {
        named = named || EqualsNoCase(process.image_name, name) ||
                EqualsNoCase(process.command_name, name);
      }
      if (!named) continue;
      bool same_session = own_session != kNoLoginSession
                              ? process.login_session == own_session
                              : own_uid == 0 || process.uid == own_uid;
      if (same_session) return process.pid;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

std::string TOvApplication::GetShellProcessUser() {
  pid_t pid = OpenShellProcess();
  if (pid == 0) {
    throw OvApplicationError("No se encontró el proceso del escritorio " + GetShellProgram());
  }
  std::optional<ProcessInfo> process = ReadProcess(pid);
  if (!process) {
    throw OvApplicationError("No se pudo leer el usuario del proceso " + std::to_string(pid));
  }
  return UserNameOfUid(process->uid);
}

bool TOvApplication::SanitizeFolder(std::string& folder) {
  if (folder.empty()) return true;
  std::optional<std::vector<std::string>> levels = SafeLevels(folder, true);
  if (!levels) {
    folder.clear();
    return false;
  }
  folder.clear();
  for (const std::string& level : *levels) folder += level + "/";
  return true;
}

bool TOvApplication::ForceFolder(std::string& folder) {
  if (folder.empty()) return false;
  // Sanitised first, as SanitizeFolder does for each level of a native path:
  // the folder created is the one the caller then reads back.
  const bool absolute = folder.front() == '/';
  std::string sanitised = absolute ? "/" : "";
  for (std::string& part : Split(folder, '/')) {
    if (part.empty()) continue;
    std::optional<std::string> level = SafeLevel(std::move(part));
    if (!level) return false;
    sanitised += *level + "/";
  }
  if (sanitised.empty() || sanitised == "/") return false;
  folder = sanitised;
  std::error_code ec;
  // Nearly always the folder is there already: one look instead of two.
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec);
}

std::string TOvApplication::ExpandFirstVariable(std::string_view text) {
  size_t first = text.find('%');
  if (first == std::string_view::npos) return std::string(text);
  size_t second = text.find('%', first + 1);
  if (second == std::string_view::npos) return std::string(text);
  std::string name(text.substr(first + 1, second - first - 1));
  std::string value = name.empty() ? "" : GetEnv(name).value_or("");
  return std::string(text.substr(0, first)) + value + std::string(text.substr(second + 1));
}

std::string TOvApplication::GetTerminalName() {
  std::string name = Truncate(ShortHostName(), kMaxTerminalNameLength);
  std::string session = GetEnvOr("SESSIONNAME", "");
  if (session.empty()) session = GetEnvOr("WINSTATIONNAME", "");
  if (!session.empty() && ToUpper(session) != "CONSOLE") name += "{" + session + "}";
  return name;
}

bool TOvApplication::IsInteractiveUser() {
  try {
    return IsInteractiveUser(ProgramPath().parent_path().string());
  } catch (const std::exception&) {
    return false;
  }
}

bool TOvApplication::IsInteractiveUser(const std::string& program_folder) {
  try {
    if (program_folder.empty() || FolderHoldsNoCase(program_folder, "SinUsuario.Txt")) return false;
    std::optional<uid_t> owner = ReachableDisplayOwner();
    if (!owner) return false;
    if (*owner == EffectiveUid()) return true;
    return GetShellProcessUser() == GetCurrentUserName();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvex
