/*
 * Encrypts a password for the application server with RSA-OAEP (SHA-256) as base64 text, decrypts
 * such text with the server's private key, and derives salted PBKDF2-HMAC-SHA256 digests for
 * checking a password held in memory. Public keys are parsed through PublicKeyOf, which caches the
 * last one by its PEM text for ReadServerPublicKey and EncryptPassword; private keys are parsed on
 * each DecryptPassword call and never kept. Each OpenSSL object is owned by a smart pointer with
 * its free function, so a throw frees it.
 */
#include "client/data/password_cipher.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <mutex>

#include "platform/trusted_file.h"

namespace orvex {
namespace {

// Size cap handed to ReadTrustedFile, so an oversized key file is refused before any parsing.
constexpr size_t kMaxKeyFileSize = 64 * 1024;
// Longer than any cipher of a 16384-bit key in base64.
constexpr size_t kMaxSentSize = 4096;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// The BIO reads the string's bytes in place, and is_private chooses the PEM reader; text with no
// key and a key of any type but RSA are both refused.
KeyPtr ReadKey(const std::string& pem, bool is_private) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) throw PasswordCipherError("No hay memoria para leer la clave");
  EVP_PKEY* key = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  // EVP_PKEY_free ignores null, so one path frees both failing cases.
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    throw PasswordCipherError(is_private ? "La clave privada del servidor no es una clave RSA válida"
                                         : "La clave pública del servidor no es una clave RSA válida");
  }
  return KeyPtr(key);
}

// The public key of `pem`. Parsing a key costs far more than the encryption
// it serves, and every logon reads the same key file, so the last key parsed
// is kept by its text: a changed file parses anew. A parsed key is never
// changed, so threads share it. Public keys only; nothing secret is kept.
std::shared_ptr<EVP_PKEY> PublicKeyOf(const std::string& pem) {
  struct Known {
    std::mutex mutex;
    std::string pem;
    std::shared_ptr<EVP_PKEY> key;
  };
  // Never destroyed: a key freed after OpenSSL's own clean-up at exit would
  // touch freed state.
  static Known* const known = new Known;
  {
    std::lock_guard lock(known->mutex);
    if (known->key && known->pem == pem) return known->key;
  }
  // The lock is not held while parsing, so a slow parse never blocks a cache hit; when two threads
  // parse different keys at once, the last to store wins the cache, yet each caller gets the key
  // it parsed. The shared_ptr keeps a replaced key alive while a caller still holds it.
  std::shared_ptr<EVP_PKEY> key(ReadKey(pem, false).release(), EVP_PKEY_free);
  std::lock_guard lock(known->mutex);
  known->pem = pem;
  known->key = key;
  return key;
}

// OAEP with SHA-256 for both the hash and the mask.
ContextPtr OaepContext(EVP_PKEY* key, bool encrypt) {
  ContextPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The && chain stops at the first failing step and throws; the decrypting side must set the same
  // SHA-256 hash and mask to read the cipher.
  bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) > 0;
  if (!ok) throw PasswordCipherError("No fue posible preparar el cifrado de la contraseña");
  return ctx;
}

std::string Base64(const std::vector<unsigned char>& bytes) {
  // Four characters per started group of three bytes: 5 bytes give 4*((5+2)/3) = 8.
  // EVP_EncodeBlock adds no newlines and returns the length written.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<unsigned char> FromBase64(const std::string& text) {
  // Unbroken base64 comes in groups of four characters, and the cap bounds the buffer below.
  if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxSentSize) {
    throw PasswordCipherError("La contraseña cifrada no es un texto base64 válido");
  }
  for (char c : text) {
    bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/' || c == '=';
    if (!valid) throw PasswordCipherError("La contraseña cifrada no es un texto base64 válido");
  }
  // EVP_DecodeBlock counts padded positions as zero bytes, so its count is cut by the trailing
  // '=': "QUI=" decodes to 3, and one '=' leaves 2 bytes.
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw PasswordCipherError("La contraseña cifrada no es un texto base64 válido");
  size_t padding = text.size() - text.find_last_not_of('=') - 1;
  if (padding > 2) throw PasswordCipherError("La contraseña cifrada no es un texto base64 válido");
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

}  // namespace

std::string ReadServerPublicKey(const std::string& system_dir) {
  if (system_dir.empty()) throw PasswordCipherError("No se conoce la carpeta del sistema para leer la clave del servidor");
  const std::filesystem::path file = std::filesystem::path(system_dir) / kServerKeyFileName;
  TrustedFileText read = ReadTrustedFile(file, RootOrSelfRule(), kMaxKeyFileSize);
  if (!read.ok()) {
    throw PasswordCipherError("No fue posible leer la clave pública del servidor " + file.string() + ": " + read.why);
  }
  PublicKeyOf(read.text);  // refuse a file that holds no public key now, not at the first logon
  return read.text;
}

std::string EncryptPassword(const std::string& public_key_pem, const std::string& password) {
  std::shared_ptr<EVP_PKEY> key = PublicKeyOf(public_key_pem);
  ContextPtr ctx = OaepContext(key.get(), true);
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(password.data());
  // A call without an output buffer only reports the size the key needs; the second call encrypts.
  // OAEP with SHA-256 takes at most the key's byte length minus 66, e.g. 190 bytes for a 2048-bit
  // key.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, password.size()) <= 0) {
    throw PasswordCipherError("No fue posible cifrar la contraseña");
  }
  std::vector<unsigned char> out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in, password.size()) <= 0) {
    throw PasswordCipherError("No fue posible cifrar la contraseña (demasiado larga para la clave)");
  }
  out.resize(size);
  return Base64(out);
}

std::string DecryptPassword(const std::string& private_key_pem, const std::string& sent) {
  // The base64 is checked before the private key is parsed.
  std::vector<unsigned char> cipher = FromBase64(sent);
  KeyPtr key = ReadKey(private_key_pem, true);
  ContextPtr ctx = OaepContext(key.get(), false);
  size_t size = 0;
  // The first size is an upper bound; the second call sets the plain text's real length, and only
  // that many bytes are returned.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, cipher.data(), cipher.size()) <= 0) {
    throw PasswordCipherError("No fue posible descifrar la contraseña");
  }
  std::vector<unsigned char> out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, cipher.data(), cipher.size()) <= 0) {
    throw PasswordCipherError("No fue posible descifrar la contraseña");
  }
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<uint8_t> PasswordDigest(const std::string& password, const std::vector<uint8_t>& salt, int iterations) {
  std::vector<uint8_t> digest(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(digest.size()),
                        digest.data()) != 1) {
    throw PasswordCipherError("No fue posible calcular el resumen de la contraseña");
  }
  return digest;
}

// A fresh 16-byte salt per object, so equal passwords give different digests.
TSaltedPassword::TSaltedPassword(const std::string& password) : present_(true), salt_(16) {
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    throw PasswordCipherError("No fue posible generar la sal de la contraseña");
  }
  digest_ = PasswordDigest(password, salt_, kIterations);
}

bool TSaltedPassword::Matches(const std::string& password) const {
  // An absent password has an empty digest_, so this return also keeps the comparison from reading
  // it.
  if (!present_) return false;
  std::vector<uint8_t> digest = PasswordDigest(password, salt_, kIterations);
  // CRYPTO_memcmp takes the same time wherever the 32 bytes differ.
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

}  // namespace orvex
