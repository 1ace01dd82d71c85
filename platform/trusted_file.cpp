#include "platform/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvex {

namespace {

// Closes a descriptor when the scope ends, also on an exception.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

TrustedFileText Refused(TrustedFileStatus status, std::string why, int error = 0) {
  TrustedFileText out;
  out.status = status;
  out.why = std::move(why);
  out.error = error;
  return out;
}

TrustedFileText FromErrno(int err) {
  // O_NOFOLLOW makes the open of a link in the last place fail with ELOOP.
  if (err == ELOOP) return Refused(TrustedFileStatus::kLink, "es un enlace simbólico");
  if (err == ENOENT || err == ENOTDIR) {
    return Refused(TrustedFileStatus::kMissing, std::strerror(err), err);
  }
  return Refused(TrustedFileStatus::kUnreadable, std::strerror(err), err);
}

TrustedFileText Judge(const struct stat& st, const TrustRule& rule) {
  if (!S_ISREG(st.st_mode)) {
    return Refused(TrustedFileStatus::kNotRegular, "no es un archivo regular");
  }
  if (!rule.owners.empty() &&
      std::find(rule.owners.begin(), rule.owners.end(), st.st_uid) == rule.owners.end()) {
    return Refused(TrustedFileStatus::kWrongOwner, "pertenece a otro usuario");
  }
  if (rule.deny_group_other_write && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused(TrustedFileStatus::kWritableByOthers, "otros usuarios pueden escribirlo");
  }
  return TrustedFileText{TrustedFileStatus::kOk, "", 0, ""};
}

// Opens and judges; `fd` keeps the descriptor of a file that passed.
TrustedFileText OpenAndJudge(const std::filesystem::path& path, const TrustRule& rule,
                             FdCloser& fd) {
  // O_NONBLOCK: a pipe in the file's place opens at once instead of waiting
  // for a writer; it is then refused as not regular.
  fd.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd.fd < 0) return FromErrno(errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return FromErrno(errno);
  return Judge(st, rule);
}

}  // namespace

TrustRule RootOrSelfRule() {
  TrustRule rule;
  rule.owners = {0, ::geteuid()};
  rule.deny_group_other_write = true;
  return rule;
}

TrustedFileText CheckTrustedFile(const std::filesystem::path& path, const TrustRule& rule) {
  FdCloser fd{-1};
  return OpenAndJudge(path, rule, fd);
}

TrustedFileText OpenTrustedFile(const std::filesystem::path& path, const TrustRule& rule,
                                UniqueFd& fd, struct stat& st) {
  fd.reset();
  FdCloser opened{-1};
  TrustedFileText out = OpenAndJudge(path, rule, opened);
  if (!out.ok()) return out;
  if (::fstat(opened.fd, &st) != 0) return FromErrno(errno);
  fd.reset(opened.fd);
  opened.fd = -1;
  return out;
}

TrustedFileText ReadTrustedFile(const std::filesystem::path& path, const TrustRule& rule,
                                size_t max_size) {
  FdCloser fd{-1};
  TrustedFileText out = OpenAndJudge(path, rule, fd);
  if (!out.ok()) return out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) return out;
    if (out.text.size() + static_cast<size_t>(n) > max_size) {
      return Refused(TrustedFileStatus::kTooLarge,
                     "supera el tamaño máximo de " + std::to_string(max_size) + " bytes");
    }
    out.text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace orvex
