#include "update/shortcuts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/uOvWriteToLog.h"
#include "platform/fs_access.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "update/desktop_entry.h"
#include "update/shell_link.h"
#include "update/update_markers.h"

namespace orvex {

namespace {

constexpr std::string_view kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr int kQuotedArgument = 5;
constexpr size_t kMaxShortcutSize = 1u << 20;

// A shortcut that could not be converted: why, for the log.
class ShortcutFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string StrErr(int err) { return std::system_category().message(err); }

std::string FileNameOf(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string FolderOf(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? std::string_view() : path.substr(0, sep + 1));
}

// The bytes of the regular file `name` in `dirfd`; nothing when it is a link
// or not a regular file.
std::optional<std::string> ReadShortcut(int dirfd, const std::string& name, mode_t& mode) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::nullopt;
    throw ShortcutFailure(StrErr(errno));
  }
  UniqueFd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) throw ShortcutFailure(StrErr(errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<size_t>(st.st_size) > kMaxShortcutSize)
    throw ShortcutFailure("archivo demasiado grande");
  mode = st.st_mode & 07777;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ShortcutFailure(StrErr(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Replaces `name` in `dirfd` with `bytes`: a temporary file beside it,
// flushed, then renamed over it.
void WriteShortcut(int dirfd, const std::string& name, const std::string& bytes, mode_t mode) {
  std::string temp = "." + name + ".conv-" + std::to_string(getpid());
  unlinkat(dirfd, temp.c_str(), 0);
  int fd = openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw ShortcutFailure(StrErr(errno));
  UniqueFd file(fd);
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      unlinkat(dirfd, temp.c_str(), 0);
      throw ShortcutFailure(StrErr(err));
    }
    put += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  if (fsync(fd) != 0 || renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    unlinkat(dirfd, temp.c_str(), 0);
    throw ShortcutFailure(StrErr(err));
  }
}

// The new target and arguments of a shortcut to `target` with `arguments`,
// or nothing when its program is not in the table.
struct Conversion {
  std::string target;
  std::string arguments;
};
std::optional<Conversion> Convert(const ShortcutConversionTable& table, const std::string& target,
                                  const std::string& arguments, bool backslash_escapes) {
  if (target.empty()) return std::nullopt;
  const ShortcutConversion* row = table.Find(FileNameOf(target));
  if (row == nullptr) return std::nullopt;
  return Conversion{
      FolderOf(target) + row->module_program,
      ReplaceFifthQuotedArgument(arguments, std::to_string(row->process), backslash_escapes)};
}

// Converts one shortcut; true when it was rewritten.
bool ConvertShortcut(int dirfd, const std::string& name, const ShortcutConversionTable& table) {
  mode_t mode = 0600;
  std::optional<std::string> bytes = ReadShortcut(dirfd, name, mode);
  if (!bytes) return false;
  std::string rewritten;
  try {
    if (EndsWithNoCase(name, ".lnk")) {
      ShellLink link = ShellLink::Parse(*bytes);
      std::optional<std::string> arguments = link.Arguments();
      std::optional<Conversion> c =
          Convert(table, link.TargetPath(), arguments.value_or(""), false);
      if (!c) return false;
      link.SetTargetPath(c->target);
      if (arguments) link.SetArguments(c->arguments);
      rewritten = link.Serialize();
    } else {
      DesktopEntry entry = DesktopEntry::Parse(*bytes);
      std::optional<Conversion> c = Convert(table, entry.TargetPath(), entry.Arguments(), true);
      if (!c) return false;
      entry.SetTargetAndArguments(c->target, c->arguments);
      rewritten = entry.Serialize();
    }
  } catch (const ShellLinkError& e) {
    throw ShortcutFailure(e.what());
  } catch (const DesktopEntryError& e) {
    throw ShortcutFailure(e.what());
  }
  WriteShortcut(dirfd, name, rewritten, mode);
  return true;
}

std::vector<std::string> ShortcutNames(int dirfd) {
  std::vector<std::string> names;
  int fd = dup(dirfd);
  if (fd < 0) throw ShortcutFailure(StrErr(errno));
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    throw ShortcutFailure(StrErr(err));
  }
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n.front() == '.') continue;  // hidden, ".", ".." and our own temporary files
    if (EndsWithNoCase(n, ".lnk") || EndsWithNoCase(n, ".desktop")) names.emplace_back(n);
  }
  closedir(dir);
  return names;
}

void LogFailure(const std::string& path, const std::string& why) {
  LogFile().Write(ltFail,
                  "No fue posible convertir el acceso directo " + path + ": " + why + " (ACC001)");
}

}  // namespace

std::string ReplaceFifthQuotedArgument(std::string_view arguments, std::string_view value,
                                       bool backslash_escapes) {
  int pair = 0;
  bool inside = false;
  size_t open = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    char c = arguments[i];
    if (inside && backslash_escapes && c == '\\') {
      ++i;
      continue;
    }
    if (c != '"') continue;
    if (!inside) {
      inside = true;
      open = i;
      continue;
    }
    inside = false;
    if (++pair == kQuotedArgument) {
      std::string out(arguments.substr(0, open + 1));
      out += value;
      out += arguments.substr(i);
      return out;
    }
  }
  return std::string(arguments);
}

std::vector<std::string> ShortcutFolders() {
  struct Source {
    const char* value;
    const char* below;
  };
  constexpr Source kSources[] = {{"Desktop", ""},
                                 {"Startup", ""},
                                 {"Personal", "/Mis procesos"},
                                 {"AppData", "/Microsoft/Internet Explorer/Quick Launch"}};
  Registry user(RootKey::kCurrentUser);
  std::vector<std::string> folders;
  for (const Source& s : kSources) {
    std::optional<RegValue> v;
    try {
      v = user.Read(kShellFoldersKey, s.value);
    } catch (const RegistryError&) {
      continue;
    }
    if (!v || (v->type != RegType::kSz && v->type != RegType::kExpandSz) || v->text.empty())
      continue;
    std::string folder = v->text;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folders.push_back(folder + s.below);
  }
  return folders;
}

bool ConvertShortcutFolder(const std::string& folder, const ShortcutConversionTable& table) {
  UniqueFd dir;
  try {
    dir = OpenFolder(folder);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return true;  // no folder, no shortcuts
    LogFailure(folder, e.what());
    return false;
  }
  std::string path;
  try {
    for (const std::string& name : ShortcutNames(dir.get())) {
      path = folder + "/" + name;
      if (ConvertShortcut(dir.get(), name, table))
        LogFile().Write(ltAudit, "Acceso directo convertido: " + path + " (ACC002)");
    }
  } catch (const ShortcutFailure& e) {
    LogFailure(path.empty() ? folder : path, e.what());
    return false;
  }
  return true;
}

void DoConvertAllShortcuts(const std::string& installation, const std::string& version) {
  if (ReadUpdateMarker(installation, kMarkConvertShortcuts, version)) return;
  ShortcutConversionTable table =
      ShortcutConversionTable::LoadFromFile(ShortcutConversionTable::DefaultDataFile());
  for (const std::string& folder : ShortcutFolders()) ConvertShortcutFolder(folder, table);
  SetUpdateMarker(installation, kMarkConvertShortcuts, version);
}

}  // namespace orvex
