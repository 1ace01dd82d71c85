#include "update/digest.h"

#include <stdexcept>

#include "platform/text.h"
#include "update/update_settings.h"

namespace orvex {
namespace {

constexpr size_t kDigestHexLength = 64;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("No fue posible iniciar el cálculo del resumen SHA-256");
  }
}

void Sha256Stream::Update(const void* data, size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256Stream::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::optional<std::string> NormalizeDigest(std::string_view text) {
  std::string digest = Trim(text);
  if (digest.size() != kDigestHexLength) return std::nullopt;
  for (char c : digest) {
    if (!IsHexDigit(c)) return std::nullopt;
  }
  return ToLower(digest);
}

std::optional<std::string> ParseDigestFile(std::string_view text, std::string_view archive_name) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kDigestHexLength) return std::nullopt;
  std::optional<std::string> digest = NormalizeDigest(line.substr(0, kDigestHexLength));
  if (!digest) return std::nullopt;
  std::string_view rest = line.substr(kDigestHexLength);
  if (rest.empty()) return digest;
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  std::string name = Trim(rest);
  if (!name.empty() && name.front() == '*') name.erase(0, 1);
  if (!name.empty() && !EqualsNoCase(name, archive_name)) return std::nullopt;
  return digest;
}

bool RequireDigestSetting() { return UpdateSettingInteger(kRequireDigestKey, 0) != 0; }

}  // namespace orvex
