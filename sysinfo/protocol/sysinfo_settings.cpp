#include "sysinfo/protocol/sysinfo_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/uOvApplication.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace orvex {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsNumericAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsGroupName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ':') return false;
  }
  return true;
}

std::string BadValue(std::string_view key, std::string_view fallback) {
  return "Services.Ini: el valor \"" + std::string(key) + "\" de [" +
         std::string(kSysInfoSection) + "] no es válido; se usa " + std::string(fallback) + ".";
}

// Whether `file` may be believed by the service: a regular file owned by root
// or by this process's user, that nobody else may write.
bool IsTrustedFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ErrnoText(int err) { return std::string(std::strerror(err)) + "."; }

// Reads all of `fd` into `text`, stopping one byte past the ini bound (the
// parser then refuses the text). Returns the error, or empty.
std::string ReadBounded(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoText(errno);
    if (n == 0) return "";
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > IniFile::kMaxFileSize) return "";
  }
}

void ReadValues(const IniFile& ini, SysInfoSettings& s) {
  std::string port = ini.ReadString(kSysInfoSection, "Port");
  long long number = 0;
  if (!port.empty()) {
    if (ParseInt(port, number) && number >= 1 && number <= 65535) {
      s.port = static_cast<uint16_t>(number);
    } else {
      s.problems.push_back(BadValue("Port", std::to_string(kDefaultSysInfoPort)));
    }
  }
  std::string address = ini.ReadString(kSysInfoSection, "ListenAddress");
  if (!address.empty()) {
    if (IsNumericAddress(address)) {
      s.listen_address = address;
    } else {
      s.problems.push_back(BadValue("ListenAddress", kDefaultListenAddress));
    }
  }
  std::string key = ini.ReadString(kSysInfoSection, "CipherKey");
  if (!key.empty()) {
    if (std::optional<CipherKey> parsed = ParseCipherKey(key)) {
      s.cipher_key = *parsed;
    } else {
      s.problems.push_back(
          BadValue("CipherKey", "la clave predeterminada (deben ser 32 dígitos hexadecimales)"));
    }
  }
  std::string group = ini.ReadString(kSysInfoSection, "AdminGroup");
  if (!group.empty()) {
    if (IsGroupName(group)) {
      s.admin_group = group;
    } else {
      s.problems.push_back(BadValue("AdminGroup", kDefaultAdminGroup));
    }
  }
}

}  // namespace

std::optional<CipherKey> ParseCipherKey(std::string_view hex) {
  std::string text = Trim(hex);
  CipherKey key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i) {
    int high = HexDigit(text[2 * i]);
    int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return key;
}

SysInfoSettings DefaultSysInfoSettings() {
  SysInfoSettings s;
  s.cipher_key = *ParseCipherKey(kDefaultCipherKey);
  return s;
}

SysInfoSettings LoadSysInfoSettings(const std::filesystem::path& services_ini,
                                    bool require_trusted) {
  SysInfoSettings s = DefaultSysInfoSettings();
  const std::string shown = services_ini.string();
  const std::string ignored = "Se ignora " + shown +
                              ": no pertenece a root ni al servicio, o pueden modificarlo otros "
                              "usuarios.";
  // The descriptor that is judged is the one that is read: a link is never
  // followed and the file cannot be swapped between the check and the read.
  // O_NONBLOCK so that a pipe put in the file's place cannot stall us.
  int fd = ::open(services_ini.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return s;  // no file: defaults
    if (err == ELOOP) {
      s.problems.push_back(require_trusted ? ignored
                                           : "No fue posible leer " + shown +
                                                 ": es un enlace simbólico.");
    } else {
      s.problems.push_back("No fue posible leer " + shown + ": " + ErrnoText(err));
    }
    return s;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && require_trusted && !IsTrustedFile(st)) {
    ::close(fd);
    s.problems.push_back(ignored);
    return s;
  }
  if (!ok || !S_ISREG(st.st_mode)) {
    ::close(fd);
    s.problems.push_back("No fue posible leer " + shown + ": no es un archivo regular.");
    return s;
  }
  std::string text;
  std::string error = ReadBounded(fd, text);
  ::close(fd);
  IniFile ini{std::filesystem::path()};  // never saved: only parses the text read
  if (error.empty()) {
    try {
      ini.SetText(text);
    } catch (const IniError& e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    s.problems.push_back("No fue posible leer " + shown + ": " + error);
    return s;
  }
  ReadValues(ini, s);
  return s;
}

SysInfoSettings LoadSysInfoSettings(bool require_trusted) {
  std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) {
    SysInfoSettings s = DefaultSysInfoSettings();
    s.problems.push_back("No fue posible determinar la carpeta de datos; se usan los valores "
                         "predeterminados.");
    return s;
  }
  return LoadSysInfoSettings(std::filesystem::path(folder) / "Services.Ini", require_trusted);
}

}  // namespace orvex
