// SHA-256 digests of fetched files: the hash computed while a file streams
// in, the digests an update source publishes (a "SHA256" column of the file
// list, or a "<archive>.sha256" file beside the archive, in the form
// sha256sum writes) and the machine's policy for files without one.
//
// Thread rule: a Sha256Stream belongs to one thread; the free functions
// share nothing.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The suffix of a digest file beside its archive.
inline constexpr const char* kDigestFileSuffix = ".sha256";
// A digest file longer than this is refused without being read further.
inline constexpr size_t kMaxDigestFileSize = 4096;
// The setting of "Services.Ini" that makes a missing digest a failure.
inline constexpr const char* kRequireDigestKey = "RequireDigest";

class Sha256Stream {
 public:
  Sha256Stream();
  void Update(const void* data, size_t size);
  // The digest as 64 lower-case hexadecimal digits; ends the stream.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest of a published text, lower case: exactly 64 hexadecimal digits
// after trimming; nullopt for anything else.
std::optional<std::string> NormalizeDigest(std::string_view text);

// The digest in the text of a digest file: its first line holds 64
// hexadecimal digits, then optionally blanks, an optional "*" and a file
// name, which must then be `archive_name` (without regard to case). Nullopt
// when the text is not of that form.
std::optional<std::string> ParseDigestFile(std::string_view text, std::string_view archive_name);

// "RequireDigest" of the update settings (update/update_settings.h), read
// as an integer (not 0 is true); false when the file or the value is missing
// or the file is not believed.
bool RequireDigestSetting();

}  // namespace orvex
