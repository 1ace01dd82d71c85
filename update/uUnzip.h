// Unpacking of a fetched update package: every member of a zip archive is
// written below the archive's folder, keeping its stored folders, its
// modification time (the date check that follows compares it) and, for
// archives made on Unix, its permission bits less group and other write.
//
// A member is refused, never written, when its path is absolute, names a
// drive, climbs with ".." or holds a control character (update/confined_path.h),
// when it is a link or a special file, or when a level of its folder is a
// link or no folder. Each member is written to a temporary file beside its
// place and renamed into place only when all of its bytes were read and
// their CRC matched, so a failed member leaves nothing behind. A refused or
// failed member does not stop the others; the last failure's kind decides
// the error text ("Error al descomprimir el archivo: " + kind), and each
// failure is also logged with the member it concerns.
//
// What an archive may expand to is bounded, so that an archive built to fill
// the disk (a few kilobytes that inflate to gigabytes) cannot: the bound is
// the smaller of the limit the object is given (by default the setting
// "UnpackLimitMB", update/update_settings.h) and half of the space free on
// the folder's file system when the extraction starts, since the unpacked
// file is copied once more when it is installed. Each member's declared size
// is taken from the bound before a byte of it is written; a member whose
// declared size no longer fits, or that yields more or fewer bytes than it
// declares, is refused (AbbreviaError) and leaves nothing.
//
// The kinds keep the names the product's users and logs know:
//   AbbreviaError    the archive is no readable zip (not a zip, damaged, CRC,
//                    unsupported compression, encrypted) or a member was refused
//   InOutError       reading the archive or writing a member's bytes failed
//   FileError        a member's place or one of its folders is taken by a link
//                    or by something of the wrong kind
//   FileCreateError  a member's file or folder could not be created
//   FileOpenError    the archive could not be opened
//   CabError         (cabinet archives are not read; kept for the texts)
//   OtherError       anything else (memory, an unexpected library answer)
//
// Never raises: failures are returned as the error text. An object is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

enum class UnzipFailureKind {
  kAbbreviaError,
  kInOutError,
  kFileError,
  kFileCreateError,
  kFileOpenError,
  kCabError,
  kOtherError,
};

// "AbbreviaError", "InOutError", ...
std::string_view UnzipFailureKindName(UnzipFailureKind kind);
// "Error al descomprimir el archivo: " + the kind's name.
std::string UnzipErrorText(UnzipFailureKind kind);

class Unzip {
 public:
  // The bound on what one archive may expand to, in bytes; none given: the
  // setting, read at each extraction.
  Unzip() = default;
  explicit Unzip(uint64_t limit_bytes) : limit_(limit_bytes) {}

  // Extracts every member of trimmed `folder` + trimmed `archive_name` (a
  // "/" put between them when missing) into that folder, then closes and
  // deletes the archive, whatever happened. Returns true when no member
  // failed; otherwise false with `error` set to the last failure's text
  // (`error` is cleared first).
  bool Extract(const std::string& folder, const std::string& archive_name, std::string& error);

  // The last failure of the last Extract, if any.
  std::optional<UnzipFailureKind> LastFailure() const { return last_failure_; }
  const std::string& LastError() const { return last_error_; }

 private:
  class Run;
  std::optional<uint64_t> limit_;
  std::optional<UnzipFailureKind> last_failure_;
  std::string last_error_;
};

}  // namespace orvex
