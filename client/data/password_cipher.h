// The user's password on its way to the application server, and its check
// in memory.
//
// The password travels encrypted with the application server's RSA public
// key (OAEP with SHA-256), as base64 text, so it is never in clear on the
// wire; only the server, which holds the private key, reads it. The public
// key is a setting of the installation: the PEM file "ClaveServidor.pem" in
// the key's system folder, believed only when it belongs to root or to this
// process's user and no one else may write it.
//
// A password kept to check a later logon is kept as a salted hash
// (PBKDF2-HMAC-SHA256), never as its text; a server keeps its users'
// passwords the same way, with more rounds (kStoredDigestIterations).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex {

class PasswordCipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of the public key file in the key's system folder.
inline constexpr const char* kServerKeyFileName = "ClaveServidor.pem";

// Reads the public key of the installation whose system folder is
// `system_dir`. Throws PasswordCipherError (Spanish text) when the file is
// missing, not trusted or holds no public key.
std::string ReadServerPublicKey(const std::string& system_dir);

// `password` encrypted under `public_key_pem`, as base64 text. Throws
// PasswordCipherError when the key is not a usable RSA public key.
std::string EncryptPassword(const std::string& public_key_pem, const std::string& password);

// The server's side: the password of `sent` (base64 of the OAEP cipher)
// under `private_key_pem`. Throws PasswordCipherError for text that is not
// base64, a cipher of another key or a bad key.
std::string DecryptPassword(const std::string& private_key_pem, const std::string& sent);

// PBKDF2-HMAC-SHA256 of `password` with `salt`, `iterations` rounds.
std::vector<uint8_t> PasswordDigest(const std::string& password, const std::vector<uint8_t>& salt,
                                    int iterations);

// Rounds of a digest kept at rest, where it outlives the process and may be
// copied off the machine (a server's table of users).
inline constexpr int kStoredDigestIterations = 10000;

// A password remembered for checking only: a random salt and the digest.
//
// It lives only in this process's memory, for the life of a logged user, and
// is made at every logon, so it costs fewer rounds than a stored digest: the
// minimum of NIST SP 800-132 (1000). Whoever can read this memory can also
// read the password the user keeps encrypted for the server, which the
// server accepts as it is, so more rounds would only slow a search for the
// plain text in an image of the memory (a core file), while each logon
// paid them in full.
class TSaltedPassword {
 public:
  static constexpr int kIterations = 1000;

  // No password (the state, not a text).
  TSaltedPassword() = default;
  explicit TSaltedPassword(const std::string& password);

  bool present() const { return present_; }
  // True when `password` is the remembered one, exactly (case counts). No
  // password matches nothing.
  bool Matches(const std::string& password) const;

 private:
  bool present_ = false;
  std::vector<uint8_t> salt_;
  std::vector<uint8_t> digest_;
};

}  // namespace orvex
