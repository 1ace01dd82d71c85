#include "update/obsolete_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/uOvRegistry.h"
#include "common/uOvWriteToLog.h"
#include "platform/fs_access.h"
#include "platform/text.h"
#include "platform/trusted_file.h"
#include "update/confined_path.h"
#include "update/folder_walk.h"
#include "update/update_markers.h"

namespace orvex {

namespace {

// "FilesToDelete.ini" is a short list; anything longer is not ours.
constexpr size_t kMaxIniSize = 1u << 20;

void LogRefusedLine(std::string_view line, const std::string& why) {
  LogFile().Write(ltFail, std::string(kFilesToDeleteIni) + ": la línea \"" + std::string(line) +
                              "\" " + why + "; no se usa (OBS001)");
}

// The installation's system folder with its trailing "/", as the platform
// key's Client subkey gives it.
std::string SystemFolderOf(const std::string& installation) {
  TOvRegistry registry;
  THKEY_VelmoConfig* key = registry.Velmo().Key(installation);
  if (key == nullptr) throw EOvRegistry("Llave " + installation + " no encontrada");
  return key->Client().SystemDir();
}

// One matched entry deleted the way the platform deletes a file: a folder
// or a read-only file cannot be.
bool DeleteEntry(int dirfd, const std::string& name) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return false;
  return unlinkat(dirfd, name.c_str(), 0) == 0;
}

bool IsBlank(std::string_view line) { return Trim(line).empty(); }

// Advances over one UTF-8 character of `s` from `i`.
size_t NextChar(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

std::vector<std::string> IniSectionLines(std::string_view text, std::string_view name) {
  std::vector<std::string> lines = Split(text, '\n');
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  std::string header = "[" + std::string(name) + "]";
  std::vector<std::string> section;
  size_t i = 0;
  while (i < lines.size() && !EqualsNoCase(lines[i], header)) ++i;
  for (++i; i < lines.size(); ++i) {
    std::string t = Trim(lines[i]);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') break;
    section.push_back(lines[i]);
  }
  return section;
}

bool MatchesFileMask(std::string_view mask, std::string_view name) {
  std::string p = ToUpper(mask == "*.*" ? std::string_view("*") : mask);
  std::string s = ToUpper(name);
  size_t pi = 0, si = 0;
  size_t star = std::string::npos, resume = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = ++pi;
      resume = si;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      si = NextChar(s, si);
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string::npos) {
      pi = star;
      resume = NextChar(s, resume);
      si = resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool DeleteByMaskBeneath(int base, std::string_view line) {
  if (IsBlank(line)) return true;
  ConfinedPath path = SplitConfinedPath(line);
  if (!path.ok()) {
    LogRefusedLine(line, ConfinedPathWhy(path.status));
    return false;
  }
  UniqueFd folder;
  int at = base;
  switch (WalkToParent(base, path.levels, folder, at)) {
    case Walk::kMissing:
      return true;  // nothing can match in a folder that is not there
    case Walk::kRefused:
      LogRefusedLine(line, "pasa por un enlace o por algo que no es una carpeta");
      return false;
    case Walk::kOk:
      break;
  }
  const std::string& mask = path.levels.back();
  for (const std::string& name : FolderNames(at)) {
    if (!MatchesFileMask(mask, name)) continue;
    if (!DeleteEntry(at, name)) return false;
  }
  return true;
}

bool RemoveFolderBeneath(int base, std::string_view line) {
  if (IsBlank(line)) return true;
  ConfinedPath path = SplitConfinedPath(line);
  if (!path.ok()) {
    LogRefusedLine(line, ConfinedPathWhy(path.status));
    return false;
  }
  UniqueFd folder;
  int at = base;
  if (WalkToParent(base, path.levels, folder, at) != Walk::kOk) return false;
  std::string leaf = NameOnDisk(at, path.levels.back());
  // A link in the folder's place is not removed: AT_REMOVEDIR refuses it.
  return unlinkat(at, leaf.c_str(), AT_REMOVEDIR) == 0;
}

void DoDeleteObsoleteFiles(const std::string& installation, const std::string& version) {
  if (ReadUpdateMarker(installation, kMarkFilesDeleted, version)) return;
  std::string folder = SystemFolderOf(installation);
  if (folder.empty()) return;
  UniqueFd base;
  try {
    base = OpenFolder(folder);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return;  // no system folder: no list either
    throw;
  }
  std::string ini_name = NameOnDisk(base.get(), std::string(kFilesToDeleteIni));
  TrustedFileText ini = ReadTrustedFile(folder + ini_name, RootOrSelfRule(), kMaxIniSize);
  if (ini.status == TrustedFileStatus::kMissing) return;
  if (!ini.ok()) {
    LogFile().Write(ltFail, folder + ini_name + ": " + ini.why + "; no se usa (OBS002)");
    return;
  }
  bool ok = true;
  for (const std::string& line : IniSectionLines(ini.text, "Files")) {
    if (!ok) break;
    ok = DeleteByMaskBeneath(base.get(), line);
  }
  for (const std::string& line : IniSectionLines(ini.text, "Folders")) {
    if (!ok) break;
    ok = RemoveFolderBeneath(base.get(), line);
  }
  if (ok) SetUpdateMarker(installation, kMarkFilesDeleted, version);
}

}  // namespace orvex
