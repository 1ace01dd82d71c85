// Reading a file that is believed only when its owner and permission bits
// say so, in a folder where others may create files (the sticky data folder).
//
// The file is opened once, without following a link and without waiting on a
// pipe, judged on that open descriptor and read from the same descriptor: a
// user can neither swap it between the check and the read nor stall the
// reader. Every descriptor is close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs_access.h"

namespace orvex {

// What a file must be to be believed. Whatever the rule, only a regular file
// that is not a link is ever read.
struct TrustRule {
  std::vector<uid_t> owners;            // the users it may belong to; empty: anyone
  bool deny_group_other_write = false;  // refuse it when group or others may write it
};

// Files of root or of this process's user that no one else may write: what a
// service believes of the files it and the installation create.
TrustRule RootOrSelfRule();

enum class TrustedFileStatus {
  kOk,                // read (or, for CheckTrustedFile, believed)
  kMissing,           // no such file (or a folder of the path is missing or no folder)
  kLink,              // a symbolic link in the file's place
  kNotRegular,        // a pipe, folder, socket or device
  kWrongOwner,        // owned by someone the rule does not name
  kWritableByOthers,  // group or others may write it and the rule forbids that
  kTooLarge,          // longer than the bound the caller gave
  kUnreadable,        // open, fstat or read failed otherwise (see `error`)
};

struct TrustedFileText {
  TrustedFileStatus status = TrustedFileStatus::kUnreadable;
  std::string text;  // the whole content when status is kOk
  int error = 0;     // the errno behind kMissing and kUnreadable
  // Spanish reason, lower case and without a final period, fit to follow
  // "<file>: " in a message ("es un enlace simbólico"); empty for kOk.
  std::string why;
  bool ok() const { return status == TrustedFileStatus::kOk; }
};

// Opens `path`, judges it by `rule` and, when it passes, reads all of it.
// More than `max_size` bytes is kTooLarge and nothing is returned.
TrustedFileText ReadTrustedFile(const std::filesystem::path& path, const TrustRule& rule,
                                size_t max_size);

// The same judgement without reading the content (`text` stays empty).
TrustedFileText CheckTrustedFile(const std::filesystem::path& path, const TrustRule& rule);

// The same judgement, handing over the open descriptor of a file that passed
// (`fd`, read from the start) and its status (`st`), for a caller that reads
// it its own way. `fd` is invalid unless the status is kOk.
TrustedFileText OpenTrustedFile(const std::filesystem::path& path, const TrustRule& rule,
                                UniqueFd& fd, struct stat& st);

}  // namespace orvex
