#include "sysinfo/service/user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/service/security_audit.h"

namespace orvex {

namespace {

constexpr const char* kUsersLevel = "Usuarios";
constexpr const char* kWorkLevel = "Wrk";
constexpr mode_t kSharedMode = 01777;  // installation folders and Wrk
constexpr mode_t kServiceMode = 0755;  // Usuarios and a domain level in it
constexpr mode_t kUserMode = 0700;     // a user's own folder
constexpr mode_t kPermissionBits = 07777;
// A level found wrong this many times in one call is being fought over by
// someone faster than us: the call gives up rather than loop.
constexpr int kLevelAttempts = 4;
// Tries at a free random name for a folder being made, and the length of
// the random part of such a name or of a moved-aside one.
constexpr int kNameAttempts = 16;
constexpr int kRandomLength = 6;
constexpr const char* kNoDataFolder = "No fue posible obtener la carpeta de datos del usuario";

thread_local std::optional<uid_t> t_acting_uid;

// Who a level must belong to and with which permission bits.
struct LevelRule {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

// The service's own ids, read once per call: each read is a system call, and
// a call walks several levels.
struct ServiceIds {
  uid_t uid = geteuid();
  gid_t gid = getegid();
};

LevelRule ServiceRule(const ServiceIds& service, mode_t mode) {
  return {service.uid, service.gid, mode};
}

[[noreturn]] void NoOpenat2() {
  throw EServiceFolder(
      "El núcleo no ofrece openat2: no se trabaja con archivos en carpetas de usuarios");
}

[[noreturn]] void FolderError(const std::string& path, int err) {
  throw EServiceFolder("No fue posible preparar la carpeta " + path + ": " + std::strerror(err));
}

std::string RandomSuffix() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> letter(0, kLetters.size() - 1);
  std::string suffix;
  for (int i = 0; i < kRandomLength; ++i) suffix += kLetters[letter(random)];
  return suffix;
}

// One folder level named by a text from outside, made safe by the
// application environment's rules; refused when it is empty, "." or "..",
// or holds a control character.
std::string SafeLevel(const std::string& text) {
  std::string level = text;
  if (text.empty() || text.find('\\') != std::string::npos ||
      !TOvApplication::SanitizeFolder(level) || level.empty()) {
    throw EServiceFolder("Nombre de carpeta no válido: " + text);
  }
  level.pop_back();  // SanitizeFolder's trailing "/"
  return level;
}

std::vector<std::string> KeyLevels(const std::string& key) {
  std::vector<std::string> levels;
  for (const std::string& part : Split(key, '\\')) levels.push_back(SafeLevel(part));
  return levels;
}

// A folder of the data folder, made under a random name of ours with its
// owner and bits already set, then put in place under `name` at once: when
// `replace`, exchanged with what stands there (which then carries the random
// name), otherwise only where nothing stands. Returns the random name on
// success ("" when `name` was taken meanwhile), so the caller can move the
// replaced entry aside.
std::string InstallFreshLevel(int parent, const std::string& name, const LevelRule& rule,
                              bool replace, const std::string& path) {
  std::string temp;
  int made = -1;
  for (int attempt = 0; attempt < kNameAttempts && made != 0; ++attempt) {
    temp = "." + name + ".nueva-" + RandomSuffix();
    made = ::mkdirat(parent, temp.c_str(), 0700);
    if (made != 0 && errno != EEXIST) FolderError(path, errno);
  }
  if (made != 0) FolderError(path, EEXIST);
  UniqueFd fresh(::openat(parent, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fresh.valid() || ::fchown(fresh.get(), rule.uid, rule.gid) != 0 ||
      ::fchmod(fresh.get(), rule.mode) != 0) {
    const int err = errno;
    ::unlinkat(parent, temp.c_str(), AT_REMOVEDIR);
    FolderError(path, err);
  }
  if (replace && ::renameat2(parent, temp.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0) {
    return temp;
  }
  if (::renameat2(parent, temp.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) return temp;
  const int err = errno;
  ::unlinkat(parent, temp.c_str(), AT_REMOVEDIR);
  if (err != EEXIST) FolderError(path, err);
  return "";
}

// What stands at `name` and is not what `rule` asks: logged with both owners
// (and sent to the audit trail), moved aside, and a fresh folder put in its
// place.
void ReplaceSquattedLevel(int parent, const std::string& name, const LevelRule& rule,
                          const std::string& path, uid_t found_owner) {
  const std::string aside = name + ".ajena-" + std::to_string(found_owner) + "-" + RandomSuffix();
  const std::string text = "TOvSysInfo: se rechaza la carpeta " + path + " de " +
                           CallerText(found_owner) + ", debe ser una carpeta de " +
                           CallerText(rule.uid) + "; se aparta como " + aside +
                           " y se crea de nuevo";
  LogFile().Write(ltFail, text);
  AuditToSyslog(text);
  std::string old = InstallFreshLevel(parent, name, rule, true, path);
  if (!old.empty()) {
    // The exchange left the squatted entry under the random name.
    ::renameat(parent, old.c_str(), parent, aside.c_str());
    return;
  }
  // A file system that cannot exchange: aside first, then the fresh folder
  // where nothing stands now.
  if (::renameat(parent, name.c_str(), parent, aside.c_str()) != 0 && errno != ENOENT) {
    FolderError(path, errno);
  }
  InstallFreshLevel(parent, name, rule, false, path);
}

// The level `name` inside `parent`, open and judged by `rule` (see the
// header); made when missing, replaced when someone else's.
UniqueFd EnsureLevel(int parent, const std::string& parent_path, const std::string& name,
                     const LevelRule& rule, const ServiceIds& ids) {
  const std::string path = parent_path + name;
  const uid_t service = ids.uid;
  for (int attempt = 0; attempt < kLevelAttempts; ++attempt) {
    UniqueFd level(OpenBeneath(parent, name, O_RDONLY | O_DIRECTORY));
    if (!level.valid()) {
      const int err = errno;
      if (err == ENOSYS) NoOpenat2();
      if (err == ENOENT) {
        InstallFreshLevel(parent, name, rule, false, path);
        continue;
      }
      if (err != ELOOP && err != ENOTDIR) FolderError(path, err);
      // A link or something that is no folder stands in the level's place.
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ReplaceSquattedLevel(parent, name, rule, path, st.st_uid);
      continue;
    }
    struct stat st {};
    if (::fstat(level.get(), &st) != 0) FolderError(path, errno);
    if (st.st_uid == rule.uid) {
      // The service keeps its own levels as they must be; a user may set
      // the bits of their own folder as they like.
      if (rule.uid == service && (st.st_mode & kPermissionBits) != rule.mode &&
          ::fchmod(level.get(), rule.mode) != 0) {
        FolderError(path, errno);
      }
      return level;
    }
    if (st.st_uid == service && rule.uid != service) {
      // Only the service writes where a user's folder lives: one of its own
      // there was made before users' folders were theirs.
      if (::fchown(level.get(), rule.uid, rule.gid) != 0 || ::fchmod(level.get(), rule.mode) != 0) {
        FolderError(path, errno);
      }
      return level;
    }
    ReplaceSquattedLevel(parent, name, rule, path, st.st_uid);
  }
  throw EServiceFolder("No fue posible preparar la carpeta " + path +
                       ": otro usuario la reemplaza una y otra vez");
}

// The data folder, open; it must belong to the service or to root.
UniqueFd OpenDataFolder(std::string& path, const ServiceIds& ids) {
  path = TOvApplication::GetCommonDataFolder();
  if (path.empty()) throw EServiceFolder(kNoDataFolder);
  UniqueFd fd;
  try {
    fd = OpenFolder(path);
  } catch (const std::system_error& e) {
    throw EServiceFolder(e.what());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (st.st_uid != ids.uid && st.st_uid != 0)) {
    throw EServiceFolder("La carpeta de datos " + path + " no pertenece al servicio");
  }
  return fd;
}

// Data folder / key levels, each an installation folder of the service.
UniqueFd OpenInstallationFolder(const std::string& key, std::string& path, const ServiceIds& ids) {
  UniqueFd fd = OpenDataFolder(path, ids);
  for (const std::string& level : KeyLevels(key)) {
    fd = EnsureLevel(fd.get(), path, level, ServiceRule(ids, kSharedMode), ids);
    path += level + "/";
  }
  return fd;
}

// The user a login names, without regard to case. The caller itself comes
// first: a user whose login differs from another's only in case must never
// be served under the other's identity.
uid_t OwnerOfLogin(const std::string& login) {
  const uid_t acting = ActingUid();
  if (EqualsNoCase(LoginNameOfUid(acting), login)) return acting;
  if (std::optional<uid_t> uid = UidOfLogin(login)) return *uid;
  return UidOfLogin(ToLower(login)).value_or(acting);
}

}  // namespace

ScopedActingUid::ScopedActingUid(uid_t uid) : previous_(t_acting_uid) { t_acting_uid = uid; }

ScopedActingUid::~ScopedActingUid() { t_acting_uid = previous_; }

uid_t ActingUid() { return t_acting_uid.value_or(geteuid()); }

std::string MachineDomain() {
  std::string name = TOvApplication::GetCurrentUserName();
  return name.substr(0, name.find('\\'));
}

SettingsUser ResolveSettingsUser(const std::string& user) {
  const std::string name = user.empty() ? TOvApplication::GetCurrentUserName() : user;
  std::vector<std::string> parts = Split(name, '\\');
  if (parts.size() > 2) throw EServiceFolder("Nombre de usuario no válido: " + name);
  if (parts.size() == 2 && !EqualsNoCase(parts[0], MachineDomain())) {
    throw EServiceFolder("El dominio " + parts[0] + " del usuario " + name +
                         " no es el de este equipo");
  }
  SettingsUser resolved;
  for (const std::string& part : parts) resolved.levels.push_back(SafeLevel(part));
  const uid_t owner = OwnerOfLogin(parts.back());
  try {
    resolved.identity = IdentityOfUid(owner);
  } catch (const std::system_error& e) {
    throw EServiceFolder(e.what());
  }
  return resolved;
}

std::string MakeWorkingFolder(const std::string& key) {
  const ServiceIds ids;
  std::string path;
  UniqueFd installation = OpenInstallationFolder(key, path, ids);
  EnsureLevel(installation.get(), path, kWorkLevel, ServiceRule(ids, kSharedMode), ids);
  return path + kWorkLevel + "/";
}

UserFolder OpenUserFolder(const std::string& key, const SettingsUser& user) {
  const ServiceIds ids;
  UserFolder folder;
  UniqueFd fd = OpenInstallationFolder(key, folder.path, ids);
  fd = EnsureLevel(fd.get(), folder.path, kUsersLevel, ServiceRule(ids, kServiceMode), ids);
  folder.path += std::string(kUsersLevel) + "/";
  for (size_t i = 0; i < user.levels.size(); ++i) {
    const bool own = i + 1 == user.levels.size();
    const LevelRule rule = own ? LevelRule{user.identity.uid, user.identity.gid, kUserMode}
                               : ServiceRule(ids, kServiceMode);
    fd = EnsureLevel(fd.get(), folder.path, user.levels[i], rule, ids);
    folder.path += user.levels[i] + "/";
  }
  folder.fd = std::move(fd);
  return folder;
}

UserFileText ReadUserFile(int folder_fd, const std::string& name, size_t max_size) {
  UserFileText out;
  UniqueFd fd(OpenBeneath(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    out.error = errno;
    if (out.error == ENOSYS) NoOpenat2();
    if (out.error == ENOENT)
      out.status = UserFileStatus::kMissing;
    else if (out.error == ELOOP)
      out.status = UserFileStatus::kNotRegular;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = UserFileStatus::kNotRegular;
    return out;
  }
  if (static_cast<size_t>(st.st_size) > max_size) {
    out.status = UserFileStatus::kTooLarge;
    return out;
  }
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    out.text.append(buffer, static_cast<size_t>(n));
    if (out.text.size() > max_size) {
      out.status = UserFileStatus::kTooLarge;
      out.text.clear();
      return out;
    }
  }
  out.status = UserFileStatus::kOk;
  return out;
}

}  // namespace orvex
