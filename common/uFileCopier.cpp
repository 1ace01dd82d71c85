#include "common/uFileCopier.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/uOvWriteToLog.h"

namespace orvex {
namespace {

// ---------------------------------------------------------------------------
// Texts

// `format` with each "%s" replaced by the next argument.
std::string Format(const std::string& format, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "%s") == 0 && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

constexpr const char* kCopyFailed = "No se pudo copiar el archivo %s a %s";
constexpr const char* kSourceMissing = "No se encontró el archivo de origen (%s).";
constexpr const char* kDestinationMissing = "No se pudo copiar el archivo %s a %s.";
constexpr const char* kReadOnly = "El archivo %s es de sólo lectura. ¿Desea reemplazarlo?";
constexpr const char* kInUse =
    "No se pudo copiar el archivo %s a %s. Verifique que el archivo de destino no esté en uso.";
constexpr const char* kNoFile = "No existe el archivo ";
constexpr const char* kCannotDelete = "No es posible eliminar el archivo ";
constexpr const char* kCannotRename = "No es posible renombrar el archivo ";

// ---------------------------------------------------------------------------
// Files

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// Exists and is not a folder (a link counts as what it leads to).
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Exists without the owner's write bit. A file whose attributes cannot be
// read is not read-only.
bool IsReadOnly(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR);
}

bool ClearReadOnly(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `name` with the extension of its file name part replaced by `ext`, or
// `ext` appended when it has none.
std::string ChangeFileExt(const std::string& name, const std::string& ext) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
  return name.substr(0, dot) + ext;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool CopyData(int from, int to) {
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer.data() + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// Renames `from` over `to`; without `replace`, fails when `to` exists, even
// when it appeared after it was checked.
bool RenameOver(const std::string& from, const std::string& to, bool replace) {
  if (replace) return rename(from.c_str(), to.c_str()) == 0;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: link() refuses an existing name as well.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

// The platform's copy: the source's bytes, permission bits and times go to a
// temporary file beside the destination, which is then renamed over it.
// Fails for a missing source or one that is not a plain file, a destination
// that exists when `overwrite` is false, a read-only destination, a folder,
// and the source itself.
bool PlatformCopy(const std::string& source, const std::string& destination, bool overwrite) {
  Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat from;
  if (in.get() < 0 || fstat(in.get(), &from) != 0 || !S_ISREG(from.st_mode)) return false;
  struct stat to;
  if (lstat(destination.c_str(), &to) == 0) {
    if (!overwrite || S_ISDIR(to.st_mode) || IsReadOnly(destination)) return false;
  }
  // Through a link or a second name the destination may be the source: writing
  // it would destroy what is being copied.
  if (stat(destination.c_str(), &to) == 0 && SameFile(from, to)) return false;

  std::string temp = FolderOf(destination) + "/.orvex-copy-XXXXXX";
  Descriptor out(mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return false;
  // Setuid and setgid bits are not carried: the service copies as root.
  struct timespec times[2] = {from.st_atim, from.st_mtim};
  bool ok = CopyData(in.get(), out.get()) && fchmod(out.get(), from.st_mode & 0777) == 0 &&
            futimens(out.get(), times) == 0 && fsync(out.get()) == 0;
  ok = out.Close() && ok;
  ok = ok && RenameOver(temp, destination, overwrite);
  if (!ok) unlink(temp.c_str());
  return ok;
}

void DeleteMovedSource(const std::string& source) {
  ClearReadOnly(source);
  if (unlink(source.c_str()) != 0) {
    LogFile().Write(ltError, std::string(kCannotDelete) + source + " (" + std::strerror(errno) + ")");
  }
}

}  // namespace

TFileCopier::TFileCopier(UserInterface& ui) : ui_(ui) {}

bool TFileCopier::Copy(const std::string& source, const std::string& destination, bool move) {
  return Finish(TryCopy(source, destination, move));
}

bool TFileCopier::BackupAndCopy(const std::string& source, const std::string& destination,
                                bool move) {
  return Finish(TryBackupAndCopy(source, destination, move));
}

bool TFileCopier::Finish(bool ok) {
  if (!ok && raise_on_failure) throw FileCopierError(last_error);
  return ok;
}

bool TFileCopier::TryCopy(const std::string& source, const std::string& destination, bool move) {
  bool may_clear_read_only = true;
  for (;;) {
    if (PlatformCopy(source, destination, overwrite)) {
      if (move) DeleteMovedSource(source);
      return true;
    }
    last_error = Format(kCopyFailed, {source, destination});
    if (show_dialogs) {
      if (!AskToRetry(source, destination)) return false;
    } else if (replace_read_only && may_clear_read_only && IsReadOnly(destination)) {
      may_clear_read_only = false;
      if (!ClearReadOnly(destination)) return false;
    } else {
      return false;
    }
  }
}

bool TFileCopier::AskToRetry(const std::string& source, const std::string& destination) {
  const std::vector<UiAnswer> retry_cancel = {UiAnswer::kRetry, UiAnswer::kCancel};
  if (!FileExists(source)) {
    return ui_.Ask(UiKind::kError, Format(kSourceMissing, {source}), retry_cancel) ==
           UiAnswer::kRetry;
  }
  if (!FileExists(destination)) {
    return ui_.Ask(UiKind::kError, Format(kDestinationMissing, {source, destination}),
                   retry_cancel) == UiAnswer::kRetry;
  }
  if (IsReadOnly(destination)) {
    UiAnswer answer = UiAnswer::kYesToAll;
    if (!replace_read_only) {
      answer = ui_.Ask(UiKind::kConfirmation, Format(kReadOnly, {destination}),
                       {UiAnswer::kYes, UiAnswer::kNo, UiAnswer::kCancel, UiAnswer::kYesToAll});
    }
    if (answer == UiAnswer::kYesToAll) replace_read_only = true;
    // A file that stays read-only would ask (or, with yes to all, loop) forever.
    return (answer == UiAnswer::kYes || answer == UiAnswer::kYesToAll) &&
           ClearReadOnly(destination);
  }
  return ui_.Ask(UiKind::kError, Format(kInUse, {source, destination}), retry_cancel) ==
         UiAnswer::kRetry;
}

bool TFileCopier::TryBackupAndCopy(const std::string& source, const std::string& destination,
                                   bool move) {
  backup_file.clear();
  bool ok = true;
  if (!FileExists(source)) {
    last_error = kNoFile + source;
    ok = false;
  }
  if (!FileExists(destination)) {
    last_error = kNoFile + destination;
    ok = false;
  }
  if (!ok) return false;

  std::string backup = ChangeFileExt(destination, ".BAK");
  // A destination that is its own backup name would be deleted below.
  if (backup == destination) {
    last_error = kCannotRename + destination + " a " + backup;
    return false;
  }
  if (FileExists(backup) && unlink(backup.c_str()) != 0) {
    last_error = kCannotDelete + backup;
    return false;
  }
  if (rename(destination.c_str(), backup.c_str()) != 0) {
    last_error = kCannotRename + destination + " a " + backup;
    return false;
  }
  if (TryCopy(source, destination, move)) {
    backup_file = backup;
    return true;
  }
  // Put the old file back: the destination may be the service's own program,
  // and a missing one would not start again.
  if (rename(backup.c_str(), destination.c_str()) != 0) {
    backup_file = backup;
    last_error += ". " + (kCannotRename + backup) + " a " + destination;
  }
  return false;
}

}  // namespace orvex
