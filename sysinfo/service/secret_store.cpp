#include "sysinfo/service/secret_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/state_root.h"
#include "platform/text.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxKeyFileSize = 64 * 1024;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw SecretError("No se pudo iniciar el cifrado");
  return ctx;
}

std::string AssociatedData(std::string_view installation) { return ToUpper(Trim(installation)); }

// Wipes a buffer that held key material or a plain text.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool ParseKeyHex(std::string_view hex, SecretKey& key) {
  std::string bytes;
  if (hex.size() != 64 || !HexDecode(hex, bytes)) return false;
  std::memcpy(key.data(), bytes.data(), key.size());
  Wipe(bytes);
  return true;
}

std::string ReadKeyFileText(const fs::path& file) {
  // O_NONBLOCK: a pipe in the key file's place opens at once and is refused
  // below instead of hanging the thread that reads it.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    throw SecretError("No se pudo leer el archivo de claves del servicio " + file.string() +
                      ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    close(fd);
    throw SecretError("El archivo de claves del servicio " + file.string() + " no es privado");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return text;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SecretError(std::string("No se pudo escribir el archivo de claves: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// The key file's keys for one operation, wiped from memory after it.
struct LoadedKeys {
  SecretKeys value = LoadSecretKeys();
  ~LoadedKeys() {
    OPENSSL_cleanse(value.default_key.data(), value.default_key.size());
    for (auto& [name, key] : value.per_installation) OPENSSL_cleanse(key.data(), key.size());
  }
};

}  // namespace

const SecretKey& SecretKeys::For(std::string_view installation) const {
  auto it = per_installation.find(AssociatedData(installation));
  return it == per_installation.end() ? default_key : it->second;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string& bytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  bytes = std::move(out);
  return true;
}

SecretKeys ParseSecretKeys(std::string_view text) {
  SecretKeys keys;
  bool has_default = false;
  int line_no = 0;
  for (const std::string& raw : Split(text, '\n')) {
    ++line_no;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    std::string name = eq == std::string::npos ? "" : ToUpper(Trim(line.substr(0, eq)));
    SecretKey key{};
    if (name.empty() || !ParseKeyHex(Trim(line.substr(eq + 1)), key)) {
      Wipe(line);
      throw SecretError("Archivo de claves del servicio inválido en la línea " +
                        std::to_string(line_no));
    }
    Wipe(line);
    if (name == "DEFAULT") {
      keys.default_key = key;
      has_default = true;
    } else {
      keys.per_installation[name] = key;
    }
    OPENSSL_cleanse(key.data(), key.size());
  }
  if (!has_default) throw SecretError("Archivo de claves del servicio sin clave por defecto");
  return keys;
}

SecretKeys LoadSecretKeys() {
  std::string text = ReadKeyFileText(SecretKeyFile());
  try {
    SecretKeys keys = ParseSecretKeys(text);
    Wipe(text);
    return keys;
  } catch (...) {
    Wipe(text);
    throw;
  }
}

bool EnsureSecretKeyFile() {
  fs::path file = SecretKeyFile();
  std::error_code ec;
  if (fs::exists(file, ec)) return false;
  fs::create_directories(file.parent_path(), ec);

  SecretKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw SecretError("No se pudo generar la clave del servicio");
  }
  std::string content = "# Claves del servicio de información del sistema\ndefault=" +
                        HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
                        "\n";
  OPENSSL_cleanse(key.data(), key.size());

  // Written under a temporary name and linked into place: the key file is
  // either absent or whole, and a file created meanwhile by someone else wins.
  std::string temp = file.string() + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Wipe(content);
    throw SecretError("No se pudo crear el archivo de claves del servicio " + file.string() +
                      ": " + std::strerror(errno));
  }
  bool created = false;
  try {
    if (fchmod(fd, 0600) != 0) throw SecretError("No se pudo proteger el archivo de claves");
    WriteAll(fd, content);
    if (fsync(fd) != 0) throw SecretError("No se pudo escribir el archivo de claves");
    if (link(temp.c_str(), file.c_str()) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      throw SecretError("No se pudo crear el archivo de claves del servicio " + file.string() +
                        ": " + std::strerror(errno));
    }
  } catch (...) {
    close(fd);
    unlink(temp.c_str());
    Wipe(content);
    throw;
  }
  close(fd);
  unlink(temp.c_str());
  Wipe(content);
  return created;
}

std::string CipherWith(const SecretKey& key, std::string_view installation,
                       std::string_view plaintext) {
  std::string aad = AssociatedData(installation);
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceSize) != 1) throw SecretError("No se pudo generar el nonce");
  CipherCtx ctx = NewCtx();
  int len = 0;
  auto* body = nonce + kNonceSize;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          body + plaintext.size()) != 1) {
    throw SecretError("No se pudo cifrar el secreto");
  }
  return out;
}

std::string DecipherWith(const SecretKey& key, std::string_view installation,
                         std::string_view cipher_bytes) {
  if (cipher_bytes.size() < kNonceSize + kTagSize) throw SecretError("Secreto cifrado inválido");
  std::string aad = AssociatedData(installation);
  const auto* nonce = reinterpret_cast<const unsigned char*>(cipher_bytes.data());
  size_t body_size = cipher_bytes.size() - kNonceSize - kTagSize;
  const unsigned char* body = nonce + kNonceSize;
  std::vector<unsigned char> tag(body + body_size, body + body_size + kTagSize);
  std::string plain(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx = NewCtx();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    Wipe(plain);
    throw SecretError("El secreto cifrado no corresponde a la clave de la llave");
  }
  return plain;
}

std::string CipherForInstallation(const std::string& installation, const std::string& plaintext) {
  LoadedKeys keys;
  return HexEncode(CipherWith(keys.value.For(installation), installation, plaintext));
}

std::string DecipherBytesForInstallation(const std::string& installation, std::string_view bytes) {
  LoadedKeys keys;
  return DecipherWith(keys.value.For(installation), installation, bytes);
}

std::string DecipherForInstallation(const std::string& installation, std::string_view hex) {
  std::string bytes;
  if (!HexDecode(Trim(hex), bytes)) throw SecretError("Secreto cifrado inválido");
  return DecipherBytesForInstallation(installation, bytes);
}

}  // namespace orvex
