// The service's secrets: the dictionary passwords that installations keep
// enciphered (the "Password" of "DRAVO.INI", the registry binary
// "ConnectionStream", the answer of the application server's
// "GetDiccioConnectionString").
//
// Cipher: AES-256-GCM. A cipher text is nonce (12 bytes) || cipher text ||
// tag (16 bytes); in texts it travels as upper-case hexadecimal. The
// installation key (upper case) is the associated data, so a secret copied
// from one installation to another does not decipher.
//
// Keys live in the service's key file, SecretKeyFile(), readable only by the
// service's account. It is a small text file of "name=<64 hex digits>" lines:
//
//   # comments and blank lines are ignored
//   default=<64 hex>     the machine's key, used for every installation ...
//   1001=<64 hex>        ... that has no key of its own (names without case)
//
// An administrator who gives an installation a key of its own sets the same
// value on the installation's application server. No function here ever puts
// a key or a plain text into an exception message.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SecretKey = std::array<uint8_t, 32>;

// The parsed key file.
struct SecretKeys {
  SecretKey default_key{};
  // Installation keys by name, upper case.
  std::map<std::string, SecretKey> per_installation;

  // The installation's own key, else the default.
  const SecretKey& For(std::string_view installation) const;
};

// Creates the key file with a fresh random default key (mode 0600, atomically:
// never half a file) when it does not exist. Returns whether it created it.
// Throws SecretError when the file cannot be created. Called by the service's
// installation and start-up.
bool EnsureSecretKeyFile();

// Parses a key file's text. Throws SecretError naming the bad line (never its
// content) when a line is not "name=<64 hex>" or there is no default key.
SecretKeys ParseSecretKeys(std::string_view text);

// Reads SecretKeyFile(). Throws SecretError when it is missing, unreadable,
// owned by another user, open to the group or others, or malformed.
SecretKeys LoadSecretKeys();

// Enciphers `plaintext` for installation `installation` with the key from the
// key file and returns the hexadecimal text an administrator stores (what
// "OvSysInfo /cipher KEY TEXT" prints). Throws SecretError.
std::string CipherForInstallation(const std::string& installation, const std::string& plaintext);

// The inverse, for a hexadecimal text (DRAVO.INI, the application server's
// answer) or the raw bytes ("ConnectionStream"). Throws SecretError when the
// text is not a cipher text of this installation's key.
std::string DecipherForInstallation(const std::string& installation, std::string_view hex);
std::string DecipherBytesForInstallation(const std::string& installation, std::string_view bytes);

// The same with explicit keys (no file access).
std::string CipherWith(const SecretKey& key, std::string_view installation,
                       std::string_view plaintext);
std::string DecipherWith(const SecretKey& key, std::string_view installation,
                         std::string_view cipher_bytes);

// Upper-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Hexadecimal (either case) to bytes; false when the text has an odd length
// or a character that is not a hexadecimal digit.
bool HexDecode(std::string_view hex, std::string& bytes);

}  // namespace orvex
