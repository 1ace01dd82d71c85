// The registry's keys in memory and its hives on disk.
//
// A hive is read whole into a tree and kept in a parse cache keyed on the
// file's identity; a write locks the hive's lock file, re-reads, applies the
// change to a copy and renames a new file over the old one. Every file is
// replaced, never rewritten in place, so a reader always sees a whole hive.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "platform/event_log.h"
#include "platform/fs_access.h"
#include "platform/process_env.h"
#include "platform/state_root.h"
#include "platform/trusted_file.h"
#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

// ---------------------------------------------------------------- RegValue

RegValue RegValue::String(std::string s) {
  RegValue v;
  v.type = RegType::kSz;
  v.text = std::move(s);
  return v;
}

RegValue RegValue::ExpandString(std::string s) {
  RegValue v;
  v.type = RegType::kExpandSz;
  v.text = std::move(s);
  return v;
}

RegValue RegValue::Dword(uint32_t n) {
  RegValue v;
  v.type = RegType::kDword;
  v.number = n;
  return v;
}

RegValue RegValue::Qword(uint64_t n) {
  RegValue v;
  v.type = RegType::kQword;
  v.number = n;
  return v;
}

RegValue RegValue::Binary(std::vector<uint8_t> b) {
  RegValue v;
  v.type = RegType::kBinary;
  v.bytes = std::move(b);
  return v;
}

RegValue RegValue::MultiString(std::vector<std::string> list) {
  RegValue v;
  v.type = RegType::kMultiSz;
  v.texts = std::move(list);
  return v;
}

// ------------------------------------------------------------------ RegKey

namespace {

// CompareNoCase, with the bytes of plain ASCII names (nearly every key name)
// compared here: an ASCII byte is a whole character, so where the first other
// byte stands both texts are at a character's start and the general compare
// takes over from there with the same result.
int CompareNames(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if ((ca | cb) >= 0x80) return CompareNoCase(a.substr(i), b.substr(i));
    if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
    if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Children stay sorted without case, so look-ups are binary searches and
// listings need no sort.
bool ChildBefore(const std::unique_ptr<RegKey>& child, std::string_view name) {
  return CompareNames(child->name(), name) < 0;
}

// Calls `visit` with each non-empty component of a backslash path, in order,
// until it returns false; says whether every call returned true.
template <typename Visit>
bool ForEachPart(std::string_view path, Visit visit) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && !visit(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  ForEachPart(path, [&](std::string_view part) {
    parts.push_back(part);
    return true;
  });
  return parts;
}

}  // namespace

RegKey::RegKey(const RegKey& other) : name_(other.name_), values_(other.values_) {
  children_.reserve(other.children_.size());
  for (const auto& c : other.children_) children_.push_back(std::make_unique<RegKey>(*c));
}

RegKey& RegKey::operator=(const RegKey& other) {
  if (this != &other) *this = RegKey(other);
  return *this;
}

const RegValue* RegKey::FindValue(std::string_view name) const {
  // Names are unique without case, so a value spelled exactly as asked is the
  // one a comparison without case would find; most reads spell it so.
  for (const auto& nv : values_)
    if (nv.name == name) return &nv.value;
  for (const auto& nv : values_)
    if (EqualsNoCase(nv.name, name)) return &nv.value;
  return nullptr;
}

void RegKey::SetValue(std::string_view name, RegValue value) {
  for (auto& nv : values_) {
    if (EqualsNoCase(nv.name, name)) {
      nv.value = std::move(value);
      return;
    }
  }
  values_.push_back({std::string(name), std::move(value)});
}

bool RegKey::RemoveValue(std::string_view name) {
  auto it = std::find_if(values_.begin(), values_.end(),
                         [&](const NamedValue& nv) { return EqualsNoCase(nv.name, name); });
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

std::vector<std::string> RegKey::ValueNames() const {
  std::vector<std::string> names;
  for (const auto& nv : values_) names.push_back(nv.name);
  return names;
}

const RegKey* RegKey::FindChild(std::string_view name) const {
  auto it = std::lower_bound(children_.begin(), children_.end(), name, ChildBefore);
  if (it == children_.end() || CompareNames((*it)->name(), name) != 0) return nullptr;
  return it->get();
}

RegKey* RegKey::FindChild(std::string_view name) {
  return const_cast<RegKey*>(static_cast<const RegKey*>(this)->FindChild(name));
}

RegKey& RegKey::Child(std::string_view name) {
  auto it = std::lower_bound(children_.begin(), children_.end(), name, ChildBefore);
  if (it != children_.end() && CompareNames((*it)->name(), name) == 0) return **it;
  return **children_.insert(it, std::make_unique<RegKey>(std::string(name)));
}

bool RegKey::RemoveChild(std::string_view name) {
  auto it = std::lower_bound(children_.begin(), children_.end(), name, ChildBefore);
  if (it == children_.end() || CompareNames((*it)->name(), name) != 0) return false;
  children_.erase(it);
  return true;
}

std::vector<std::string> RegKey::ChildNames() const {
  std::vector<std::string> names;
  for (const auto& c : children_) names.push_back(c->name());
  return names;
}

const RegKey* RegKey::Find(std::string_view path) const {
  const RegKey* key = this;
  bool found = ForEachPart(path, [&](std::string_view part) {
    return (key = key->FindChild(part)) != nullptr;
  });
  return found ? key : nullptr;
}

RegKey* RegKey::Find(std::string_view path) {
  return const_cast<RegKey*>(static_cast<const RegKey*>(this)->Find(path));
}

RegKey& RegKey::Create(std::string_view path) {
  RegKey* key = this;
  for (std::string_view part : PathParts(path)) key = &key->Child(part);
  return *key;
}

void ApplyRegEntry(RegKey& top, std::string_view path, const RegFileEntry& entry) {
  if (entry.delete_key) {
    std::vector<std::string_view> parts = PathParts(path);
    if (parts.empty()) throw RegistryError("No se puede eliminar una clave raíz");
    RegKey* parent = &top;
    for (size_t i = 0; parent && i + 1 < parts.size(); ++i) parent = parent->FindChild(parts[i]);
    if (parent) parent->RemoveChild(parts.back());
    return;
  }
  RegKey& key = top.Create(path);
  for (const auto& item : entry.items) {
    if (item.value) key.SetValue(item.name, *item.value);
    else key.RemoveValue(item.name);
  }
}

// ------------------------------------------------------------------- Hives

namespace {

struct Hive {
  fs::path path;
  RootKey root = RootKey::kLocalMachine;  // kLocalMachine or kCurrentUser
  std::string login;                      // whose HKEY_CURRENT_USER
};

// A parsed hive; never changed once made, so it can be shared and kept.
using Tree = std::shared_ptr<const RegKey>;

std::string SystemError(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

struct PasswdEntry {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

PasswdEntry LookUpUser(const std::string& login) {
  PasswdEntry e;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (getpwnam_r(login.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    e = {true, pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
  }
  return e;
}

// A login becomes a file name: it must stay in the users folder.
void CheckLogin(const std::string& login) {
  bool bad = login.empty() || login == "." || login == ".." || login.find('/') != std::string::npos;
  for (unsigned char c : login) bad = bad || c < 0x20;
  if (bad) throw RegistryError("Nombre de usuario no válido para el Registro: " + login);
}

// A thread's memo of type T, or nullptr once the thread's memos are destroyed
// (destructors that run at exit may still read the registry).
template <typename T>
struct MemoHolder {
  T memo;
  ~MemoHolder() { gone = true; }
  static thread_local bool gone;
};
template <typename T>
thread_local bool MemoHolder<T>::gone = false;

template <typename T>
T* ThreadMemo() {
  if (MemoHolder<T>::gone) return nullptr;
  thread_local MemoHolder<T> holder;
  return &holder.memo;
}

using SharedHive = std::shared_ptr<const Hive>;

// The machine hive for the root variable's text `root_text`. The service
// serves each call on a thread of its own, so besides each thread's memo the
// process keeps the last one made: a new thread then pays no path building.
SharedHive MachineHiveForRoot(std::string_view root_text) {
  struct Known {
    std::mutex mutex;
    std::string root_text;
    SharedHive hive;
  };
  // Never destroyed: destructors that run at exit may still read the registry.
  static Known* const known = new Known;
  std::lock_guard lock(known->mutex);
  if (!known->hive || root_text != known->root_text) {
    known->hive = std::make_shared<const Hive>(Hive{MachineHivePath(), RootKey::kLocalMachine, ""});
    known->root_text = root_text;
  }
  return known->hive;
}

// Every read asks for the machine hive; building its path from the state root
// costs more than the read itself, so each thread keeps the last one made,
// valid while the root variable ("ORVEX_ROOT") holds the same text.
struct MachineHiveMemo {
  std::string root_text;
  SharedHive hive;
};

// The trees of this thread's read snapshot, by hive file, and the machine
// hive the snapshot found first: the root does not move under one operation,
// so its reads need not ask the environment again.
struct SnapshotMemo {
  int depth = 0;
  std::map<std::string, Tree, std::less<>> trees;
  SharedHive machine;
  SharedHive own_user;  // the process's user's hive, as the first read found it
};

SnapshotMemo* ActiveSnapshot() {
  SnapshotMemo* memo = ThreadMemo<SnapshotMemo>();
  return memo && memo->depth > 0 ? memo : nullptr;
}

// Outside a snapshot the root variable may change between two reads (tests
// point it at a new folder for each case), so each read compares its text.
const SharedHive& MachineHiveFromEnvironment() {
  MachineHiveMemo* memo = ThreadMemo<MachineHiveMemo>();
  const char* env = std::getenv("ORVEX_ROOT");
  std::string_view now = env ? env : "";
  // At exit, with the memo gone, the few reads left each keep their own copy.
  if (!memo) return *new SharedHive(MachineHiveForRoot(now));
  if (!memo->hive || now != memo->root_text) {
    memo->hive = MachineHiveForRoot(now);
    memo->root_text = now;
  }
  return memo->hive;
}

const Hive& MachineHive() {
  SnapshotMemo* snapshot = ActiveSnapshot();
  if (!snapshot) return *MachineHiveFromEnvironment();
  if (!snapshot->machine) snapshot->machine = MachineHiveFromEnvironment();
  return *snapshot->machine;
}

// The hive of `login`'s HKEY_CURRENT_USER. Like the machine hive's, its path
// costs more to build than a read whose tree is cached, so each thread keeps
// the last one made, valid while the root variable's text and the login are
// the same.
struct UserHiveMemo {
  std::string root_text;
  SharedHive hive;
};

SharedHive UserHiveFromEnvironment(const std::string& who) {
  const char* env = std::getenv("ORVEX_ROOT");
  std::string_view now = env ? env : "";
  UserHiveMemo* memo = ThreadMemo<UserHiveMemo>();
  if (memo && memo->hive && memo->hive->login == who && now == memo->root_text) return memo->hive;
  CheckLogin(who);
  auto hive = std::make_shared<const Hive>(Hive{UserHivePath(who), RootKey::kCurrentUser, who});
  if (memo) *memo = {std::string(now), hive};
  return hive;
}

// An empty `login` is the process's own. Within a snapshot the process's
// login, like the root, is asked once: the effective user does not change
// under one operation, and asking costs a system call per read.
SharedHive UserHive(const std::string& login) {
  if (!login.empty()) return UserHiveFromEnvironment(login);
  SnapshotMemo* snapshot = ActiveSnapshot();
  if (!snapshot) return UserHiveFromEnvironment(ProcessLogin());
  if (!snapshot->own_user) snapshot->own_user = UserHiveFromEnvironment(ProcessLogin());
  return snapshot->own_user;
}

std::string PathText(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string HomeOf(const std::string& login) {
  PasswdEntry e = LookUpUser(login);
  if (e.found && !e.home.empty()) return e.home;
  const char* home = getenv("HOME");
  if (login == ProcessLogin() && home && *home) return home;
  return "/home/" + login;
}

// The values the programs read before anything else wrote them.
RegKey Seed(const Hive& hive) {
  RegKey top(RootKeyName(hive.root));
  if (hive.root == RootKey::kLocalMachine) {
    top.Create("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders")
        .SetValue("Common AppData", RegValue::String(PathText(DefaultCommonAppData())));
    // The graphical session's manager stands where the desktop shell would.
    top.Create("Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon")
        .SetValue("Shell", RegValue::String("x-session-manager"));
    return top;
  }
  std::string home = PathText(HomeOf(hive.login));
  if (home == "/") home.clear();
  const std::pair<const char*, const char*> folders[] = {
      {"AppData", "/.config"},         {"Local AppData", "/.local/share"},
      {"Desktop", "/Desktop"},         {"Personal", "/Documents"},
      {"Programs", "/.local/share/applications"},
      {"Start Menu", "/.local/share/applications"},
      {"Startup", "/.config/autostart"}};
  for (const char* key : {"Shell Folders", "User Shell Folders"}) {
    RegKey& k = top.Create(std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\") + key);
    for (const auto& [name, rel] : folders) k.SetValue(name, RegValue::String(home + rel));
  }
  return top;
}

// A hive is believed only when it is a regular file that no one but its
// owner may write, owned by root or this process's user, or, for a user's
// hive, by that user: whoever else could write the machine's hive would
// redirect every installation's folders.
TrustRule HiveRule(const Hive& hive) {
  TrustRule rule = RootOrSelfRule();
  if (hive.root == RootKey::kCurrentUser) {
    PasswdEntry e = LookUpUser(hive.login);
    if (e.found) rule.owners.push_back(e.uid);
  }
  return rule;
}

// Says once per file (and per change of it) in syslog that a hive is refused.
void LogRefusedHive(const Hive& hive, const struct stat* st, const std::string& message) {
  static std::mutex logged_mutex;
  static std::map<std::string, std::pair<ino_t, int64_t>> logged;
  std::pair<ino_t, int64_t> id{0, 0};
  if (st) {
    id = {st->st_ino, static_cast<int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec};
  }
  {
    std::lock_guard lock(logged_mutex);
    auto [it, fresh] = logged.try_emplace(hive.path.string(), id);
    if (!fresh && it->second == id) return;
    it->second = id;
  }
  EventLog(ProgramName()).Report(EventType::kError, message);
}

[[noreturn]] void RefuseHive(const Hive& hive, const TrustedFileText& judged,
                             const struct stat* st) {
  std::string message =
      "El archivo del Registro " + hive.path.string() + " no se usa: " + judged.why;
  LogRefusedHive(hive, st, message);
  throw RegistryError(message);
}

// ---- Parse cache ----

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // a change of mode or owner must be checked again
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

struct CacheEntry {
  FileId id;
  Tree tree;
};

std::mutex cache_mutex;
std::map<std::string, CacheEntry> cache;

Tree Cached(const fs::path& path, const FileId& id) {
  std::lock_guard lock(cache_mutex);
  auto it = cache.find(path.string());
  return it != cache.end() && it->second.id == id ? it->second.tree : nullptr;
}

void Remember(const fs::path& path, const FileId& id, Tree tree) {
  std::lock_guard lock(cache_mutex);
  cache[path.string()] = {id, std::move(tree)};
}

// ---- Reading ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ReadAll(int fd, const fs::path& path) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw RegistryError(SystemError("No se puede leer el archivo del Registro", path));
    if (got == 0) return data;
    data.append(buf, got);
  }
}

RegKey ParseHive(const Hive& hive, std::string_view bytes) {
  RegKey top(RootKeyName(hive.root));
  try {
    for (const RegFileEntry& e : ParseRegFile(bytes)) {
      auto [root, path] = SplitRootPath(e.key);
      if (root != hive.root)
        throw RegistryError("línea " + std::to_string(e.line) + ": clave de otra raíz: " + e.key);
      ApplyRegEntry(top, path, e);
    }
  } catch (const RegistryError& err) {
    throw RegistryError("El archivo del Registro " + hive.path.string() + " está dañado: " + err.what());
  }
  return top;
}

// The hive as it is on disk, or nullptr when there is no file. Opened
// without following a link and without waiting on a pipe, judged on the
// descriptor, then read from it.
Tree LoadExisting(const Hive& hive) {
  UniqueFd fd;
  struct stat st {};
  TrustedFileText judged = OpenTrustedFile(hive.path, HiveRule(hive), fd, st);
  switch (judged.status) {
    case TrustedFileStatus::kOk:
      break;
    case TrustedFileStatus::kMissing:
      return nullptr;
    case TrustedFileStatus::kUnreadable:
    case TrustedFileStatus::kTooLarge:
      errno = judged.error;
      throw RegistryError(SystemError("No se puede abrir el archivo del Registro", hive.path));
    case TrustedFileStatus::kLink:
      RefuseHive(hive, judged, nullptr);
    case TrustedFileStatus::kNotRegular:
    case TrustedFileStatus::kWrongOwner:
    case TrustedFileStatus::kWritableByOthers: {
      struct stat seen {};
      bool have = lstat(hive.path.c_str(), &seen) == 0;
      RefuseHive(hive, judged, have ? &seen : nullptr);
    }
  }
  FileId id = IdOf(st);
  if (Tree t = Cached(hive.path, id)) return t;
  auto tree = std::make_shared<const RegKey>(ParseHive(hive, ReadAll(fd.get(), hive.path)));
  Remember(hive.path, id, tree);
  return tree;
}

// ---- Writing ----

void MakeFolder(const fs::path& dir, mode_t mode) {
  if (mkdir(dir.c_str(), mode) == 0) {
    chmod(dir.c_str(), mode);  // the umask must not narrow the users folder
    return;
  }
  if (errno != EEXIST) throw RegistryError(SystemError("No se puede crear la carpeta del Registro", dir));
}

void EnsureFolders(const Hive& hive) {
  fs::path registry = MachineHivePath().parent_path();
  std::error_code ec;
  fs::create_directories(registry.parent_path(), ec);
  MakeFolder(registry, 0755);
  if (hive.root == RootKey::kCurrentUser) MakeFolder(hive.path.parent_path(), 01777);
}

mode_t HiveMode(const Hive& hive) { return hive.root == RootKey::kCurrentUser ? 0600 : 0644; }

// A hive written by root for another user belongs to that user.
void GiveToOwner(const Hive& hive, int fd) {
  if (hive.root != RootKey::kCurrentUser || geteuid() != 0) return;
  PasswdEntry e = LookUpUser(hive.login);
  if (e.found && e.uid != 0 && fchown(fd, e.uid, e.gid) != 0) {
    throw RegistryError(SystemError("No se puede asignar el propietario de", hive.path));
  }
}

class HiveLock {
 public:
  explicit HiveLock(const Hive& hive) : path_(hive.path.string() + ".lock") {
    // Not blocking on open: in the users folder the name could be a FIFO.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, HiveMode(hive));
    // Someone else's lock file (root's, for a user) still serves to lock.
    if (fd_ < 0 && errno == EACCES) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) throw RegistryError(SystemError("No se puede bloquear el archivo del Registro", hive.path));
    GiveToOwner(hive, fd_);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        throw RegistryError(SystemError("No se puede bloquear el archivo del Registro", hive.path));
      }
    }
  }
  ~HiveLock() { close(fd_); }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

std::string TempPrefix(const Hive& hive) { return "." + hive.path.filename().string() + ".tmp-"; }

// Temporary files left by a writer that died. Only a writer holding the lock
// makes them, so under the lock any that exist are orphans.
void RemoveOrphans(const Hive& hive) {
  fs::path dir = hive.path.parent_path();
  std::string prefix = TempPrefix(hive);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), ec);
  }
}

void WriteFully(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t put = write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw RegistryError(SystemError("No se puede escribir el archivo del Registro", path));
    data.remove_prefix(put);
  }
}

void SyncFolder(const fs::path& dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

// Writes `text` beside the hive and renames it over the hive.
void ReplaceHive(const Hive& hive, const std::string& text) {
  std::string temp = (hive.path.parent_path() / (TempPrefix(hive) + "XXXXXX")).string();
  Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw RegistryError(SystemError("No se puede escribir el archivo del Registro", hive.path));
  try {
    if (fchmod(fd.get(), HiveMode(hive)) != 0) throw RegistryError(SystemError("No se puede proteger", temp));
    GiveToOwner(hive, fd.get());
    WriteFully(fd.get(), text, temp);
    if (fsync(fd.get()) != 0) throw RegistryError(SystemError("No se puede escribir el archivo del Registro", temp));
    if (rename(temp.c_str(), hive.path.c_str()) != 0)
      throw RegistryError(SystemError("No se puede reemplazar el archivo del Registro", hive.path));
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
  SyncFolder(hive.path.parent_path());
}

// Applies `change` to the hive under its lock. `change` says whether it
// changed anything; a hive that did not exist is written with its seed anyway.
void Mutate(const Hive& hive, const std::function<bool(RegKey&)>& change) {
  // A hive we made for another user would be ours, and that user would then
  // (rightly) refuse it; only root can make it and hand it over.
  if (hive.root == RootKey::kCurrentUser && geteuid() != 0 && hive.login != ProcessLogin())
    throw RegistryError("Solo el propio usuario o el administrador pueden modificar el Registro del usuario " +
                        hive.login);
  EnsureFolders(hive);
  HiveLock lock(hive);
  RemoveOrphans(hive);
  Tree current = LoadExisting(hive);
  RegKey tree = current ? *current : Seed(hive);
  if (!change(tree) && current) return;
  ReplaceHive(hive, FormatRegFile(tree, RootKeyName(hive.root)));
  // The snapshot's tree of this hive is stale now; the next read takes the new one.
  if (SnapshotMemo* snapshot = ActiveSnapshot()) snapshot->trees.erase(hive.path.native());
  struct stat st{};
  if (stat(hive.path.c_str(), &st) == 0) Remember(hive.path, IdOf(st), std::make_shared<const RegKey>(std::move(tree)));
}

// The hive for reading. A missing hive is created with its seed; where it
// cannot be (a read-only root), the seed is read from memory.
// The tree this thread last got for an unchanged hive file: a run of reads
// then needs neither the shared cache's lock nor its look-up.
struct LastTreeMemo {
  std::string path;
  FileId id;
  Tree tree;
};

Tree CachedForThread(const fs::path& path, const FileId& id) {
  LastTreeMemo* memo = ThreadMemo<LastTreeMemo>();
  if (!memo) return Cached(path, id);
  if (memo->tree && memo->id == id && path.native() == memo->path) return memo->tree;
  Tree tree = Cached(path, id);
  if (tree) *memo = {path.native(), id, tree};
  return tree;
}

Tree LoadFromFile(const Hive& hive);

Tree LoadForRead(const Hive& hive) {
  SnapshotMemo* snapshot = ActiveSnapshot();
  if (!snapshot) return LoadFromFile(hive);
  auto found = snapshot->trees.find(hive.path.native());
  if (found != snapshot->trees.end()) return found->second;
  Tree tree = LoadFromFile(hive);
  snapshot->trees[hive.path.native()] = tree;
  return tree;
}

Tree LoadFromFile(const Hive& hive) {
  struct stat st{};
  // lstat: a link in the hive's place must not find a tree judged elsewhere.
  if (lstat(hive.path.c_str(), &st) == 0) {
    if (Tree t = CachedForThread(hive.path, IdOf(st))) return t;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    try {
      Mutate(hive, [](RegKey&) { return false; });
    } catch (const RegistryError&) {
      if (stat(hive.path.c_str(), &st) != 0) return std::make_shared<const RegKey>(Seed(hive));
    }
  }
  if (Tree t = LoadExisting(hive)) return t;
  return std::make_shared<const RegKey>(Seed(hive));
}

// ---- Which hives a root key reads and writes ----

constexpr std::string_view kClasses = "Software\\Classes";

std::string Below(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return std::string(prefix) + "\\" + std::string(key);
}

// `path` in `tree`. The accessors read value after value of a few keys (an
// installation's key, its platform key and their "Client"), so each thread
// remembers the last keys found: a parsed tree never changes, and while the
// hive's file is unchanged reads get the same tree again. The memo holds at
// most kKeyMemoSize trees alive, replaced as their keys are looked up again.
constexpr size_t kKeyMemoSize = 8;

struct KeyMemo {
  struct Entry {
    Tree tree;  // keeps `key` alive
    std::string path;
    const RegKey* key = nullptr;
  };
  std::array<Entry, kKeyMemoSize> entries;
  size_t next = 0;  // the entry a miss replaces
};

const RegKey* FindInTree(const Tree& tree, std::string_view path) {
  KeyMemo* memo = ThreadMemo<KeyMemo>();
  if (!memo) return tree->Find(path);
  for (const KeyMemo::Entry& e : memo->entries)
    if (e.tree == tree && e.path == path) return e.key;
  const RegKey* key = tree->Find(path);
  KeyMemo::Entry& slot = memo->entries[memo->next];
  memo->next = (memo->next + 1) % kKeyMemoSize;
  slot.tree = tree;
  slot.path.assign(path);
  slot.key = key;
  return key;
}

// The keys a read consults for `key`, the one that wins first: one hive's, or
// for HKEY_CLASSES_ROOT the user's and then the machine's.
struct ReadView {
  std::array<Tree, 2> trees;  // keeps the keys below alive
  std::array<const RegKey*, 2> found{};
  size_t count = 0;

  std::span<const RegKey* const> keys() const { return {found.data(), count}; }
  void Add(Tree tree, std::string_view path) {
    const RegKey* key = FindInTree(tree, path);
    if (!key) return;
    trees[count] = std::move(tree);
    found[count++] = key;
  }
};

ReadView ViewFor(RootKey root, const std::string& login, std::string_view key) {
  ReadView view;
  if (root == RootKey::kLocalMachine) {
    view.Add(LoadForRead(MachineHive()), key);
  } else if (root == RootKey::kCurrentUser) {
    view.Add(LoadForRead(*UserHive(login)), key);
  } else {
    std::string path = Below(kClasses, key);
    view.Add(LoadForRead(*UserHive(login)), path);
    view.Add(LoadForRead(MachineHive()), path);
  }
  return view;
}

struct WriteTarget {
  Hive hive;
  std::string prefix;
};

// Classes registered by root are the machine's; a user's are the user's own.
WriteTarget TargetFor(RootKey root, const std::string& login) {
  if (root == RootKey::kLocalMachine) return {MachineHive(), ""};
  if (root == RootKey::kCurrentUser) return {*UserHive(login), ""};
  if (geteuid() == 0) return {MachineHive(), std::string(kClasses)};
  return {*UserHive(login), std::string(kClasses)};
}

void Overlay(RegKey& into, const RegKey& from) {
  for (const auto& nv : from.values()) into.SetValue(nv.name, nv.value);
  for (const auto& child : from.children()) Overlay(into.Child(child->name()), *child);
}

}  // namespace

std::string ProcessLogin() {
  // Every HKEY_CURRENT_USER access asks; the passwd look-up reads a file.
  static std::mutex mutex;
  static uid_t known_uid = static_cast<uid_t>(-1);
  static std::string known_login;
  uid_t uid = geteuid();
  std::lock_guard lock(mutex);
  if (uid == known_uid) return known_login;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  bool found = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_name && *pw.pw_name;
  known_login = found ? pw.pw_name : std::to_string(uid);
  known_uid = uid;
  return known_login;
}

// ---------------------------------------------------------------- Registry

Registry::Registry(RootKey root, std::string login) : root_(root), login_(std::move(login)) {}

bool Registry::KeyExists(std::string_view key) const {
  return !ViewFor(root_, login_, key).keys().empty();
}

std::vector<std::string> Registry::SubKeyNames(std::string_view key) const {
  ReadView view = ViewFor(root_, login_, key);
  std::vector<std::string> names;
  for (const RegKey* k : view.keys()) {
    bool first = k == view.keys().front();  // a key's names are unique already
    for (const auto& child : k->children()) {
      bool seen = !first && std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return EqualsNoCase(n, child->name()); });
      if (!seen) names.push_back(child->name());
    }
  }
  if (view.keys().size() > 1) std::sort(names.begin(), names.end(), LessNoCase);
  return names;
}

std::vector<std::string> Registry::ValueNames(std::string_view key) const {
  ReadView view = ViewFor(root_, login_, key);
  std::vector<std::string> names;
  for (const RegKey* k : view.keys()) {
    bool first = k == view.keys().front();  // a key's names are unique already
    for (const auto& nv : k->values()) {
      bool seen = !first && std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return EqualsNoCase(n, nv.name); });
      if (!seen) names.push_back(nv.name);
    }
  }
  return names;
}

std::vector<RegKey::NamedValue> Registry::Values(std::string_view key) const {
  ReadView view = ViewFor(root_, login_, key);
  std::vector<RegKey::NamedValue> values;
  for (const RegKey* k : view.keys()) {
    bool first = k == view.keys().front();  // a key's names are unique already
    for (const auto& nv : k->values()) {
      bool seen = !first && std::any_of(values.begin(), values.end(), [&](const auto& v) {
                    return EqualsNoCase(v.name, nv.name);
                  });
      if (!seen) values.push_back(nv);
    }
  }
  return values;
}

std::optional<RegValue> Registry::Read(std::string_view key, std::string_view name) const {
  ReadView view = ViewFor(root_, login_, key);
  for (const RegKey* k : view.keys())
    if (const RegValue* v = k->FindValue(name)) return *v;
  return std::nullopt;
}

void Registry::CreateKey(std::string_view key) {
  WriteTarget t = TargetFor(root_, login_);
  std::string path = Below(t.prefix, key);
  Mutate(t.hive, [&](RegKey& top) {
    if (top.Find(path)) return false;
    top.Create(path);
    return true;
  });
}

void Registry::Write(std::string_view key, std::string_view name, const RegValue& value) {
  WriteTarget t = TargetFor(root_, login_);
  std::string path = Below(t.prefix, key);
  Mutate(t.hive, [&](RegKey& top) {
    const RegKey* existing = top.Find(path);
    const RegValue* old = existing ? existing->FindValue(name) : nullptr;
    if (old && *old == value) return false;
    top.Create(path).SetValue(name, value);
    return true;
  });
}

bool Registry::DeleteValue(std::string_view key, std::string_view name) {
  WriteTarget t = TargetFor(root_, login_);
  std::string path = Below(t.prefix, key);
  bool removed = false;
  Mutate(t.hive, [&](RegKey& top) {
    RegKey* k = top.Find(path);
    removed = k && k->RemoveValue(name);
    return removed;
  });
  return removed;
}

bool Registry::DeleteKey(std::string_view key) {
  std::vector<std::string_view> parts = PathParts(key);
  if (parts.empty()) throw RegistryError("No se puede eliminar una clave raíz");
  WriteTarget t = TargetFor(root_, login_);
  std::string parent_path = t.prefix;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent_path = Below(parent_path, parts[i]);
  bool removed = false;
  Mutate(t.hive, [&](RegKey& top) {
    RegKey* parent = top.Find(parent_path);
    removed = parent && parent->RemoveChild(parts.back());
    return removed;
  });
  return removed;
}

void Registry::Update(const std::function<void(RegKey& top)>& change) {
  WriteTarget t = TargetFor(root_, login_);
  Mutate(t.hive, [&](RegKey& top) {
    change(t.prefix.empty() ? top : top.Create(t.prefix));
    return true;
  });
}

RegKey Registry::Snapshot() const {
  if (root_ != RootKey::kClassesRoot) return *ViewFor(root_, login_, "").keys().front();
  RegKey merged(RootKeyName(root_));
  ReadView view = ViewFor(root_, login_, "");
  std::span<const RegKey* const> keys = view.keys();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) Overlay(merged, **it);
  return merged;
}

RegistryReadSnapshot::RegistryReadSnapshot() {
  if (SnapshotMemo* memo = ThreadMemo<SnapshotMemo>()) ++memo->depth;
}

RegistryReadSnapshot::~RegistryReadSnapshot() {
  SnapshotMemo* memo = ThreadMemo<SnapshotMemo>();
  if (memo && memo->depth > 0 && --memo->depth == 0) {
    memo->trees.clear();
    memo->machine.reset();
    memo->own_user.reset();
  }
}

}  // namespace orvex
