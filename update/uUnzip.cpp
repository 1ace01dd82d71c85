#include "update/uUnzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/uOvWriteToLog.h"
#include "platform/fs_access.h"
#include "platform/text.h"
#include "update/confined_path.h"
#include "update/update_settings.h"

namespace orvex {

namespace {

constexpr std::string_view kErrorPrefix = "Error al descomprimir el archivo: ";
// Bytes read from a member per call.
constexpr size_t kChunk = 64 * 1024;
// Permission bits an extracted file may keep: never set-id, never writable by
// group or others.
constexpr mode_t kKeptModeBits = 0755;
constexpr mode_t kDefaultFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The kind a libzip error code belongs to.
UnzipFailureKind KindOfZipError(int code) {
  switch (code) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_WRITE:
      return UnzipFailureKind::kInOutError;
    case ZIP_ER_OPEN:
      return UnzipFailureKind::kFileOpenError;
    case ZIP_ER_MEMORY:
    case ZIP_ER_INTERNAL:
    case ZIP_ER_INVAL:
      return UnzipFailureKind::kOtherError;
    default:  // not a zip, damaged, CRC, compression or encryption
      return UnzipFailureKind::kAbbreviaError;
  }
}

// Creating a file or folder failed with `err`: a link or a thing of the
// wrong kind in the way is a FileError, anything else a FileCreateError.
UnzipFailureKind KindOfCreateErrno(int err) {
  if (err == ELOOP || err == ENOTDIR || err == EISDIR || err == EEXIST)
    return UnzipFailureKind::kFileError;
  if (err == EIO || err == ENOSPC || err == EDQUOT) return UnzipFailureKind::kInOutError;
  return UnzipFailureKind::kFileCreateError;
}

// A member name as it may go into a log line: control characters shown as "?".
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool EndsWithSeparator(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

}  // namespace

std::string_view UnzipFailureKindName(UnzipFailureKind kind) {
  switch (kind) {
    case UnzipFailureKind::kAbbreviaError:
      return "AbbreviaError";
    case UnzipFailureKind::kInOutError:
      return "InOutError";
    case UnzipFailureKind::kFileError:
      return "FileError";
    case UnzipFailureKind::kFileCreateError:
      return "FileCreateError";
    case UnzipFailureKind::kFileOpenError:
      return "FileOpenError";
    case UnzipFailureKind::kCabError:
      return "CabError";
    case UnzipFailureKind::kOtherError:
      return "OtherError";
  }
  return "OtherError";
}

std::string UnzipErrorText(UnzipFailureKind kind) {
  return std::string(kErrorPrefix) + std::string(UnzipFailureKindName(kind));
}

// One extraction: the archive, the base folder and the failure so far.
class Unzip::Run {
 public:
  Run(std::string archive_path, uint64_t limit)
      : archive_path_(std::move(archive_path)), budget_(limit) {}

  void Extract(const std::string& folder) {
    int fd = open(archive_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(UnzipFailureKind::kFileOpenError, "", StrErr(errno));
    int zerr = 0;
    ZipPtr archive(zip_fdopen(fd, ZIP_RDONLY, &zerr));
    if (!archive) {
      close(fd);
      return Fail(KindOfZipError(zerr), "", ZipErrorText(zerr));
    }
    UniqueFd base;
    try {
      base = OpenFolder(folder);
    } catch (const std::system_error& e) {
      return Fail(KindOfCreateErrno(e.code().value()), "", e.what());
    }
    LimitToFreeSpace(base.get());
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) ExtractMember(archive.get(), base.get(), i);
  }

  const std::optional<UnzipFailureKind>& failure() const { return failure_; }

 private:
  void ExtractMember(zip_t* archive, int base, zip_uint64_t index) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr)
      return Fail(UnzipFailureKind::kAbbreviaError, "#" + std::to_string(index), "sin nombre");
    std::string name = raw;
    ConfinedPath path = SplitConfinedPath(name);
    if (!path.ok() && !(path.status == ConfinedPathStatus::kEmpty && EndsWithSeparator(name)))
      return Fail(UnzipFailureKind::kAbbreviaError, name, ConfinedPathWhy(path.status));

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
      return Fail(UnzipFailureKind::kAbbreviaError, name, "atributos ilegibles");
    mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    mode_t type = unix_mode & S_IFMT;
    if (type == S_IFLNK) return Fail(UnzipFailureKind::kAbbreviaError, name, "es un enlace");
    if (type != 0 && type != S_IFREG && type != S_IFDIR)
      return Fail(UnzipFailureKind::kAbbreviaError, name, "no es un archivo común");

    bool is_folder = EndsWithSeparator(name) || type == S_IFDIR;
    if (!path.ok()) return;  // "./": the base folder itself
    zip_stat_t st;
    zip_stat_init(&st);
    if (!is_folder) {
      if (zip_stat_index(archive, index, 0, &st) != 0)
        return Fail(KindOfZipError(zip_error_code_zip(zip_get_error(archive))), name, "");
      if (!(st.valid & ZIP_STAT_SIZE))
        return Fail(UnzipFailureKind::kAbbreviaError, name, "no declara su tamaño");
      // The member's whole declared size is taken from the bound before a
      // byte is written, and WriteMember writes no more than that.
      if (st.size > budget_) {
        return Fail(UnzipFailureKind::kAbbreviaError, name,
                    "declara " + std::to_string(st.size) +
                        " bytes, más de lo que el paquete puede ocupar todavía al "
                        "descomprimirse (" +
                        std::to_string(budget_) + " bytes)");
      }
      budget_ -= st.size;
    }
    std::vector<std::string> levels = path.levels;
    std::string leaf;
    if (!is_folder) {
      leaf = levels.back();
      levels.pop_back();
    }
    UniqueFd dir;
    int at = base;
    try {
      for (const std::string& level : levels) {
        dir = OpenOrMakeLevel(at, level, /*create=*/true, kFolderMode);
        at = dir.get();
      }
    } catch (const std::system_error& e) {
      return Fail(KindOfCreateErrno(e.code().value()), name, e.what());
    }
    if (is_folder) return;

    mode_t mode = (unix_mode & 0777) != 0 ? (unix_mode & kKeptModeBits) : kDefaultFileMode;
    WriteMember(archive, index, at, leaf, name, mode, st);
  }

  void WriteMember(zip_t* archive, zip_uint64_t index, int dirfd, const std::string& leaf,
                   const std::string& name, mode_t mode, const zip_stat_t& st) {
    ZipFilePtr member(zip_fopen_index(archive, index, 0));
    if (!member) {
      int code = zip_error_code_zip(zip_get_error(archive));
      return Fail(KindOfZipError(code), name, ZipErrorText(code));
    }
    std::string temp = "." + leaf + ".unzip-" + std::to_string(getpid());
    int out =
        openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno == EEXIST && unlinkat(dirfd, temp.c_str(), 0) == 0)
      out = openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Fail(KindOfCreateErrno(errno), name, StrErr(errno));
    UniqueFd file(out);
    auto discard = [&] { unlinkat(dirfd, temp.c_str(), 0); };

    std::vector<char> buffer(kChunk);
    uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
      if (n < 0) {
        int code = zip_error_code_zip(zip_file_get_error(member.get()));
        discard();
        return Fail(KindOfZipError(code), name, ZipErrorText(code));
      }
      if (n == 0) break;
      if (static_cast<uint64_t>(n) > st.size - written) {
        discard();
        return Fail(UnzipFailureKind::kAbbreviaError, name,
                    "da más bytes de los que declara (" + std::to_string(st.size) + ")");
      }
      written += static_cast<uint64_t>(n);
      if (!WriteAll(file.get(), buffer.data(), static_cast<size_t>(n))) {
        int err = errno;
        discard();
        return Fail(UnzipFailureKind::kInOutError, name, StrErr(err));
      }
    }
    if (written != st.size) {
      discard();
      return Fail(UnzipFailureKind::kAbbreviaError, name,
                  "da menos bytes de los que declara (" + std::to_string(st.size) + ")");
    }
    fchmod(file.get(), mode);
    if (st.valid & ZIP_STAT_MTIME) {
      // The date check after unpacking compares this file's date with the
      // installed one, so the member keeps the date it was packed with.
      timespec times[2] = {{st.mtime, 0}, {st.mtime, 0}};
      futimens(file.get(), times);
    }
    if (renameat(dirfd, temp.c_str(), dirfd, leaf.c_str()) != 0) {
      int err = errno;
      discard();
      return Fail(KindOfCreateErrno(err), name, StrErr(err));
    }
  }

  // The unpacked file is copied once more when it is installed, so an
  // archive may take at most half of what is free where it is unpacked.
  void LimitToFreeSpace(int base) {
    struct statvfs fs;
    if (fstatvfs(base, &fs) != 0) return;
    const uint64_t half_free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 2;
    if (half_free < budget_) budget_ = half_free;
  }

  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  static std::string StrErr(int err) { return std::system_category().message(err); }

  static std::string ZipErrorText(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
  }

  void Fail(UnzipFailureKind kind, const std::string& member, const std::string& detail) {
    failure_ = kind;
    std::string line = "Unzip.Extract " + archive_path_;
    if (!member.empty()) line += ", miembro " + Printable(member);
    line += ": " + std::string(UnzipFailureKindName(kind));
    if (!detail.empty()) line += " (" + detail + ")";
    LogFile().Write(ltFail, line + " (UNZ001)");
  }

  std::string archive_path_;
  uint64_t budget_;  // bytes the archive may still expand to
  std::optional<UnzipFailureKind> failure_;
};

bool Unzip::Extract(const std::string& folder, const std::string& archive_name,
                    std::string& error) {
  error.clear();
  std::string base = Trim(folder);
  std::string archive_path = JoinFolder(base, Trim(archive_name));
  Run run(archive_path, limit_ ? *limit_ : UnpackLimitSetting());
  run.Extract(base);
  last_failure_ = run.failure();
  last_error_ = last_failure_ ? UnzipErrorText(*last_failure_) : "";
  error = last_error_;
  unlink(archive_path.c_str());
  return !last_failure_;
}

}  // namespace orvex
