#include "sysinfo/protocol/sysinfo_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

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
  struct stat st {};
  if (::lstat(services_ini.c_str(), &st) != 0) return s;  // no file: defaults
  if (require_trusted && !IsTrustedFile(st)) {
    s.problems.push_back("Se ignora " + services_ini.string() +
                         ": no pertenece a root ni al servicio, o pueden modificarlo otros "
                         "usuarios.");
    return s;
  }
  IniFile ini(services_ini);
  if (!ini.Ok()) {
    s.problems.push_back("No fue posible leer " + services_ini.string() + ": " +
                         ini.LoadError());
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
