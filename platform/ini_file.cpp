#include "platform/ini_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

// Ini saves of the whole process go one at a time.
std::mutex save_mutex;

std::string ErrnoText(int err) { return std::strerror(err); }

std::string Quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The permission bits a new file gets: 0644 less the process's umask, read
// from /proc so that the umask is never changed under other threads.
mode_t NewFileMode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0644 & ~mask;
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The uid files are created with: the thread's file-system uid, which a
// privileged program switches while it works for a user.
uid_t FileSystemUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// Temporary files of a save are "." + the file's name + "." + six letters or
// digits, as mkstemp makes them.
constexpr size_t kTemporarySuffixLength = 6;
constexpr std::string_view kTemporaryLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTemporaryAttempts = 100;

bool IsTemporaryOf(std::string_view entry, const std::string& name) {
  const size_t prefix = name.size() + 2;
  if (entry.size() != prefix + kTemporarySuffixLength) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != '.') {
    return false;
  }
  return entry.substr(prefix).find_first_not_of(kTemporaryLetters) == std::string_view::npos;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates a temporary file for a save of `name` in `folder_fd` and holds an
// exclusive lock on it while the save lives, so that RemoveStaleTemporaries
// of another process leaves it alone. Returns the descriptor (and its name in
// `temp`), or -1 with errno set.
int CreateTemporary(int folder_fd, const std::string& name, std::string& temp) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> letter(0, kTemporaryLetters.size() - 1);
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    temp = "." + name + ".";
    for (size_t i = 0; i < kTemporarySuffixLength; ++i) temp += kTemporaryLetters[letter(random)];
    int fd = ::openat(folder_fd, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Between the creation and the lock another save may have taken the
    // file for a leftover and removed it: then the name is no longer ours.
    struct stat mine {}, named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 &&
        ::fstatat(folder_fd, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(mine, named)) {
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Removes what a save of `name` killed half-way left in `folder_fd`: our own
// regular temporary files that no living save holds locked. Errors are
// ignored: a leftover costs only space.
void RemoveStaleTemporaries(int folder_fd, const std::string& name) {
  int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    if (IsTemporaryOf(entry->d_name, name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& temp : stale) {
    int fd = ::openat(folder_fd, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == FileSystemUid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder_fd, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named)) {
      ::unlinkat(folder_fd, temp.c_str(), 0);
    }
    ::close(fd);
  }
}

}  // namespace

IniFile::IniFile(fs::path path) : path_(std::move(path)) { Load(); }

IniFile IniFile::FromText(fs::path path, std::string_view text) {
  IniFile ini;
  ini.path_ = std::move(path);
  ini.Parse(text);
  ini.exists_ = true;
  return ini;
}

IniFile IniFile::Missing(fs::path path) {
  IniFile ini;
  ini.path_ = std::move(path);
  return ini;
}

bool IniFile::Load() {
  lines_.clear();
  exists_ = false;
  load_error_.clear();
  // O_NONBLOCK: a pipe in the file's place opens at once (and is refused
  // below as no file) instead of waiting for a writer.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;  // no such file
    load_error_ = "No se puede leer el archivo " + Quoted(path_) + ": " + ErrnoText(errno);
    return false;
  }
  exists_ = true;
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    load_error_ = "No se puede leer el archivo " + Quoted(path_) + ": no es un archivo";
  } else {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        load_error_ = "No se puede leer el archivo " + Quoted(path_) + ": " + ErrnoText(errno);
        break;
      }
      if (n == 0) break;
      if (bytes.size() + static_cast<size_t>(n) > kMaxFileSize) {
        load_error_ = "El archivo " + Quoted(path_) + " supera el tamaño máximo de " +
                      std::to_string(kMaxFileSize) + " bytes";
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (load_error_.empty()) {
    try {
      Parse(bytes);
    } catch (const IniError& e) {
      load_error_ = e.what();
    }
  }
  if (!load_error_.empty()) lines_.clear();
  return load_error_.empty();
}

void IniFile::Parse(std::string_view bytes) {
  if (bytes.size() > kMaxFileSize) {
    throw IniError("El archivo " + Quoted(path_) + " supera el tamaño máximo de " +
                   std::to_string(kMaxFileSize) + " bytes");
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::vector<Line> lines;
  bool in_section = false;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view raw = bytes.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLineLength) {
      throw IniError("La línea " + std::to_string(lines.size() + 1) + " del archivo " +
                     Quoted(path_) + " supera la longitud máxima de " +
                     std::to_string(kMaxLineLength) + " caracteres");
    }
    Line line;
    line.text = IsValidUtf8(raw) ? std::string(raw) : Latin1ToUtf8(raw);
    std::string trimmed = Trim(line.text);
    if (!trimmed.empty() && trimmed[0] == '[') {
      size_t close = trimmed.find(']');
      line.kind = Line::kSection;
      line.name = Trim(std::string_view(trimmed).substr(1, close == std::string::npos
                                                                ? std::string::npos
                                                                : close - 1));
      in_section = true;
    } else if (in_section && !trimmed.empty() && trimmed[0] != ';') {
      size_t eq = trimmed.find('=');
      if (eq != std::string::npos && eq > 0) {
        line.kind = Line::kKey;
        line.name = Trim(std::string_view(trimmed).substr(0, eq));
        line.value = Trim(std::string_view(trimmed).substr(eq + 1));
        if (line.name.empty()) line.kind = Line::kOther;
      }
    }
    lines.push_back(std::move(line));
  }
  lines_ = std::move(lines);
}

size_t IniFile::FindSection(std::string_view section) const {
  std::string name = Trim(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection && EqualsNoCase(lines_[i].name, name)) return i;
  }
  return std::string::npos;
}

size_t IniFile::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Line::kSection) ++i;
  return i;
}

size_t IniFile::FindKey(size_t header, std::string_view key) const {
  if (header == std::string::npos) return std::string::npos;
  std::string name = Trim(key);
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    if (lines_[i].kind == Line::kKey && EqualsNoCase(lines_[i].name, name)) return i;
  }
  return std::string::npos;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  size_t i = FindKey(FindSection(section), key);
  return i == std::string::npos ? std::string(def) : lines_[i].value;
}

long long IniFile::ReadInteger(std::string_view section, std::string_view key,
                               long long def) const {
  size_t i = FindKey(FindSection(section), key);
  return i == std::string::npos ? def : StrToIntDef(lines_[i].value, def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key,
                          std::string_view value) {
  std::string sec = Trim(section);
  std::string name = Trim(key);
  if (sec.empty() || sec.find(']') != std::string::npos || HasLineBreak(sec)) {
    throw IniError("Nombre de sección no válido en el archivo " + Quoted(path_) + ": \"" +
                   std::string(section) + "\"");
  }
  if (name.empty() || name.find('=') != std::string::npos || name[0] == '[' ||
      name[0] == ';' || HasLineBreak(name)) {
    throw IniError("Nombre de clave no válido en el archivo " + Quoted(path_) + ": \"" +
                   std::string(key) + "\"");
  }
  if (HasLineBreak(value)) {
    throw IniError("El valor de la clave " + name + " del archivo " + Quoted(path_) +
                   " contiene un salto de línea");
  }
  size_t header = FindSection(sec);
  size_t at = FindKey(header, name);
  if (at != std::string::npos) {
    Line& line = lines_[at];
    line.text = line.name + "=" + std::string(value);
    line.value = Trim(value);
    return;
  }
  Line line;
  line.kind = Line::kKey;
  line.name = name;
  line.value = Trim(value);
  line.text = name + "=" + std::string(value);
  if (header == std::string::npos) {
    Line head;
    head.kind = Line::kSection;
    head.name = sec;
    head.text = "[" + sec + "]";
    lines_.push_back(std::move(head));
    lines_.push_back(std::move(line));
    return;
  }
  size_t insert = header + 1;
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    if (lines_[i].kind == Line::kKey) insert = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert), std::move(line));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, long long value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool IniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != std::string::npos;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(FindSection(section), key) != std::string::npos;
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSectionValues(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t header = FindSection(section);
  if (header == std::string::npos) return pairs;
  size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    const Line& line = lines_[i];
    if (line.kind != Line::kKey) continue;
    bool seen = false;
    for (const auto& [name, value] : pairs) {
      if (EqualsNoCase(name, line.name)) { seen = true; break; }
    }
    if (!seen) pairs.emplace_back(line.name, line.value);
  }
  return pairs;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> names;
  for (auto& [name, value] : ReadSectionValues(section)) names.push_back(std::move(name));
  return names;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (line.kind != Line::kSection) continue;
    bool seen = false;
    for (const std::string& name : names) {
      if (EqualsNoCase(name, line.name)) { seen = true; break; }
    }
    if (!seen) names.push_back(line.name);
  }
  return names;
}

void IniFile::EraseSection(std::string_view section) {
  for (size_t header; (header = FindSection(section)) != std::string::npos;) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
  }
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  size_t header = FindSection(section);
  for (size_t at; (at = FindKey(header, key)) != std::string::npos;) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

std::string IniFile::Text() const {
  std::string text;
  for (const Line& line : lines_) {
    text += line.text;
    text += '\n';
  }
  return text;
}

void IniFile::SetText(std::string_view text) {
  Parse(text);
  load_error_.clear();
}

void IniFile::RefuseWhenNotLoaded() const {
  if (!load_error_.empty()) {
    throw IniError("No se guarda el archivo " + Quoted(path_) +
                   " porque no se pudo leer: " + load_error_);
  }
}

void IniFile::Save() const {
  RefuseWhenNotLoaded();
  fs::path folder = path_.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw IniError("No se puede guardar el archivo " + Quoted(path_) + ": " + ErrnoText(errno));
  }
  try {
    SaveIn(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void IniFile::SaveIn(int folder_fd) const {
  RefuseWhenNotLoaded();
  const std::string name = path_.filename().string();
  auto fail = [&](int err) {
    throw IniError("No se puede guardar el archivo " + Quoted(path_) + ": " + ErrnoText(err));
  };
  std::lock_guard<std::mutex> lock(save_mutex);
  RemoveStaleTemporaries(folder_fd, name);
  std::string temp;
  int fd = CreateTemporary(folder_fd, name, temp);
  if (fd < 0) fail(errno);
  auto fail_and_remove = [&](int err) {
    ::close(fd);
    ::unlinkat(folder_fd, temp.c_str(), 0);
    fail(err);
  };
  // The file's permission bits are kept when the file is ours. Anyone else's
  // file (or a link planted in a shared folder) gets the bits of a new file,
  // so a save never carries another user's "writable by all" over to the
  // file we now own.
  struct stat old {};
  mode_t mode = NewFileMode();
  if (::fstatat(folder_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode) && old.st_uid == FileSystemUid()) {
    mode = old.st_mode & 07777;
  }
  if (::fchmod(fd, mode) != 0) fail_and_remove(errno);
  if (!WriteAll(fd, Text())) fail_and_remove(errno);
  if (::fsync(fd) != 0) fail_and_remove(errno);
  // Renamed while still locked: once closed, the temporary file would look
  // like a leftover to another save.
  if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) fail_and_remove(errno);
  ::close(fd);  // the content was synced before the rename
  ::fsync(folder_fd);
}

}  // namespace orvex
