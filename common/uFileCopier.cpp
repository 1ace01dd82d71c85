#include "common/uFileCopier.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <random>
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

// Modes of an installed file: executable or not, never more.
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kPlainMode = 0644;
constexpr int kTemporaryNameTries = 100;

// ---------------------------------------------------------------------------
// Files

// The identity `who` on this thread while it lives; nothing when unset.
class MaybeIdentity {
 public:
  explicit MaybeIdentity(const std::optional<FsIdentity>& who) {
    if (who) scope_.emplace(*who);
  }

 private:
  std::optional<ScopedFsIdentity> scope_;
};

// Exists and is not a folder (a link counts as what it leads to).
bool FileExists(const TFileInFolder& file) {
  struct stat st;
  return file.folder != -1 && fstatat(file.folder, file.name.c_str(), &st, 0) == 0 &&
         !S_ISDIR(st.st_mode);
}

// Exists without the owner's write bit. A file whose attributes cannot be
// read is not read-only.
bool IsReadOnly(const TFileInFolder& file) {
  struct stat st;
  return fstatat(file.folder, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR);
}

bool ClearReadOnly(const TFileInFolder& file) {
  UniqueFd fd(
      openat(file.folder, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return fchmod(fd.get(), (st.st_mode & 07777) | S_IWUSR) == 0;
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

TFileInFolder Sibling(const TFileInFolder& file, const std::string& ext) {
  return {file.folder, ChangeFileExt(file.name, ext), ChangeFileExt(file.shown, ext)};
}

bool Rename(const TFileInFolder& from, const TFileInFolder& to) {
  return renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str()) == 0;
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

// Renames `from` over `to` in `folder`; without `replace`, fails when `to`
// exists, even when it appeared after it was checked.
bool RenameOver(int folder, const std::string& from, const std::string& to, bool replace) {
  if (replace) return renameat(folder, from.c_str(), folder, to.c_str()) == 0;
  if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: link() refuses an existing name as well.
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  unlinkat(folder, from.c_str(), 0);
  return true;
}

// A new empty file of a name no one used, in `folder`; its name in `name`.
UniqueFd MakeTemporary(int folder, std::string& name) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int i = 0; i < kTemporaryNameTries; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, ".orvex-copy-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    name = text;
    int fd =
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

// The installed file's mode, owner and times, set on its open descriptor.
bool SetInstalledAttributes(int out, const struct stat& from) {
  mode_t mode = (from.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? kExecutableMode : kPlainMode;
  struct timespec times[2] = {from.st_atim, from.st_mtim};
  if (fchmod(out, mode) != 0 || futimens(out, times) != 0) return false;
  // Files the service installs are root's, whoever gave the source.
  if (geteuid() == 0 && fchown(out, 0, 0) != 0) return false;
  return fsync(out) == 0;
}

// The folder of `path` opened as the file system resolves it, and its last
// level; folder -1 when it cannot be opened.
TFileInFolder OpenByPath(const std::string& path, std::optional<UniqueFd>& holder) {
  size_t slash = path.rfind('/');
  TFileInFolder file;
  file.shown = path;
  if (slash == std::string::npos) {
    file.folder = AT_FDCWD;
    file.name = path;
    return file;
  }
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  holder.emplace(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  file.folder = holder->valid() ? holder->get() : -1;
  file.name = path.substr(slash + 1);
  return file;
}

}  // namespace

TFileCopier::TFileCopier(UserInterface& ui) : ui_(ui) {}

bool TFileCopier::Copy(const std::string& source, const std::string& destination, bool move) {
  std::optional<UniqueFd> source_folder;
  std::optional<UniqueFd> destination_folder;
  TFileInFolder from;
  {
    MaybeIdentity as(source_identity);
    from = OpenByPath(source, source_folder);
  }
  return Copy(from, OpenByPath(destination, destination_folder), move);
}

bool TFileCopier::Copy(const TFileInFolder& source, const TFileInFolder& destination, bool move) {
  return Finish(TryCopy(source, destination, move));
}

bool TFileCopier::BackupAndCopy(const std::string& source, const std::string& destination,
                                bool move) {
  std::optional<UniqueFd> source_folder;
  std::optional<UniqueFd> destination_folder;
  TFileInFolder from;
  {
    MaybeIdentity as(source_identity);
    from = OpenByPath(source, source_folder);
  }
  return BackupAndCopy(from, OpenByPath(destination, destination_folder), move);
}

bool TFileCopier::BackupAndCopy(const TFileInFolder& source, const TFileInFolder& destination,
                                bool move) {
  return Finish(TryBackupAndCopy(source, destination, move));
}

bool TFileCopier::Finish(bool ok) {
  if (!ok && raise_on_failure) throw FileCopierError(last_error);
  return ok;
}

// Fails for a missing source or one that is not a plain file, a destination
// that exists when `overwrite` is false, a read-only destination, a folder,
// and the source itself.
bool TFileCopier::PlatformCopy(const TFileInFolder& source, const TFileInFolder& destination,
                               struct stat& copied) {
  if (source.folder == -1 || destination.folder == -1) return false;
  UniqueFd in;
  {
    // O_NONBLOCK: a pipe in the source's place must not stall the copy.
    MaybeIdentity as(source_identity);
    in.reset(openat(source.folder, source.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  if (!in.valid() || fstat(in.get(), &copied) != 0 || !S_ISREG(copied.st_mode)) return false;
  struct stat to;
  if (fstatat(destination.folder, destination.name.c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite || S_ISDIR(to.st_mode) || IsReadOnly(destination)) return false;
  }
  // Through a link or a second name the destination may be the source: writing
  // it would destroy what is being copied.
  if (fstatat(destination.folder, destination.name.c_str(), &to, 0) == 0 && SameFile(copied, to)) {
    return false;
  }

  std::string temp;
  UniqueFd out = MakeTemporary(destination.folder, temp);
  if (!out.valid()) return false;
  bool ok = CopyData(in.get(), out.get()) && SetInstalledAttributes(out.get(), copied);
  ok = close(out.release()) == 0 && ok;
  ok = ok && RenameOver(destination.folder, temp, destination.name, overwrite);
  if (!ok) unlinkat(destination.folder, temp.c_str(), 0);
  return ok;
}

void TFileCopier::DeleteMovedSource(const TFileInFolder& source, const struct stat& copied) {
  if (before_source_delete_for_tests) before_source_delete_for_tests();
  MaybeIdentity as(source_identity);
  struct stat now;
  // Deleted only while the name still is the file that was copied: one
  // swapped in meanwhile is someone else's business.
  if (fstatat(source.folder, source.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(now, copied)) {
    LogFile().Write(ltError, "No se elimina el archivo de origen " + source.shown +
                                 ": ya no es el archivo copiado");
    return;
  }
  if (unlinkat(source.folder, source.name.c_str(), 0) != 0) {
    LogFile().Write(ltError, kCannotDelete + source.shown + " (" + std::strerror(errno) + ")");
  }
}

bool TFileCopier::SourceExists(const TFileInFolder& source) {
  MaybeIdentity as(source_identity);
  return FileExists(source);
}

bool TFileCopier::TryCopy(const TFileInFolder& source, const TFileInFolder& destination,
                          bool move) {
  bool may_clear_read_only = true;
  for (;;) {
    struct stat copied;
    if (PlatformCopy(source, destination, copied)) {
      if (move) DeleteMovedSource(source, copied);
      return true;
    }
    last_error = Format(kCopyFailed, {source.shown, destination.shown});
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

bool TFileCopier::AskToRetry(const TFileInFolder& source, const TFileInFolder& destination) {
  const std::vector<UiAnswer> retry_cancel = {UiAnswer::kRetry, UiAnswer::kCancel};
  if (!SourceExists(source)) {
    return ui_.Ask(UiKind::kError, Format(kSourceMissing, {source.shown}), retry_cancel) ==
           UiAnswer::kRetry;
  }
  if (!FileExists(destination)) {
    return ui_.Ask(UiKind::kError, Format(kDestinationMissing, {source.shown, destination.shown}),
                   retry_cancel) == UiAnswer::kRetry;
  }
  if (IsReadOnly(destination)) {
    UiAnswer answer = UiAnswer::kYesToAll;
    if (!replace_read_only) {
      answer = ui_.Ask(UiKind::kConfirmation, Format(kReadOnly, {destination.shown}),
                       {UiAnswer::kYes, UiAnswer::kNo, UiAnswer::kCancel, UiAnswer::kYesToAll});
    }
    if (answer == UiAnswer::kYesToAll) replace_read_only = true;
    // A file that stays read-only would ask (or, with yes to all, loop) forever.
    return (answer == UiAnswer::kYes || answer == UiAnswer::kYesToAll) &&
           ClearReadOnly(destination);
  }
  return ui_.Ask(UiKind::kError, Format(kInUse, {source.shown, destination.shown}), retry_cancel) ==
         UiAnswer::kRetry;
}

bool TFileCopier::TryBackupAndCopy(const TFileInFolder& source, const TFileInFolder& destination,
                                   bool move) {
  backup_file.clear();
  bool ok = true;
  if (!SourceExists(source)) {
    last_error = kNoFile + source.shown;
    ok = false;
  }
  if (!FileExists(destination)) {
    last_error = kNoFile + destination.shown;
    ok = false;
  }
  if (!ok) return false;

  TFileInFolder backup = Sibling(destination, ".BAK");
  // A destination that is its own backup name would be deleted below.
  if (backup.name == destination.name) {
    last_error = kCannotRename + destination.shown + " a " + backup.shown;
    return false;
  }
  if (FileExists(backup) && unlinkat(backup.folder, backup.name.c_str(), 0) != 0) {
    last_error = kCannotDelete + backup.shown;
    return false;
  }
  if (!Rename(destination, backup)) {
    last_error = kCannotRename + destination.shown + " a " + backup.shown;
    return false;
  }
  if (TryCopy(source, destination, move)) {
    backup_file = backup.shown;
    return true;
  }
  // Put the old file back: the destination may be the service's own program,
  // and a missing one would not start again.
  if (!Rename(backup, destination)) {
    backup_file = backup.shown;
    last_error += ". " + (kCannotRename + backup.shown) + " a " + destination.shown;
  }
  return false;
}

}  // namespace orvex
