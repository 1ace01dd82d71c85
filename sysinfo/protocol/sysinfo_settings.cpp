#include "sysinfo/protocol/sysinfo_settings.h"

#include <arpa/inet.h>

#include "common/uOvApplication.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "platform/trusted_file.h"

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

// Reads the integer `key` into `value` when it lies in [low, high]; a value
// out of range or not a number keeps the default and is noted.
template <typename T>
void ReadBounded(const IniFile& ini, std::string_view key, long long low, long long high,
                 T& value, SysInfoSettings& s) {
  std::string text = ini.ReadString(kSysInfoSection, key);
  if (text.empty()) return;
  long long number = 0;
  if (ParseInt(text, number) && number >= low && number <= high) {
    value = static_cast<T>(number);
  } else {
    s.problems.push_back(BadValue(key, std::to_string(value)));
  }
}

void ReadLimits(const IniFile& ini, SysInfoSettings& s) {
  ReadBounded(ini, "RequestTimeout", 1, 300, s.request_timeout_seconds, s);
  ReadBounded(ini, "MaxConnectionsPerUser", 1, 4096, s.max_connections_per_user, s);
  ReadBounded(ini, "MaxRequestKB", 1, 16384, s.max_request_kb, s);
  ReadBounded(ini, "BytesInFlightMB", 1, 4096, s.bytes_in_flight_mb, s);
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
  ReadLimits(ini, s);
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
  // The service believes only a file of root or of its own account that no
  // one else may write; a client program any regular file. Either way a link
  // is never followed and the file is read from the descriptor that was judged.
  const TrustRule rule = require_trusted ? RootOrSelfRule() : TrustRule{};
  TrustedFileText file = ReadTrustedFile(services_ini, rule, IniFile::kMaxFileSize);
  switch (file.status) {
    case TrustedFileStatus::kOk: break;
    case TrustedFileStatus::kMissing: return s;  // no file: defaults
    case TrustedFileStatus::kLink:
    case TrustedFileStatus::kNotRegular:
    case TrustedFileStatus::kWrongOwner:
    case TrustedFileStatus::kWritableByOthers:
      s.problems.push_back(require_trusted ? ignored
                                           : "No fue posible leer " + shown + ": " + file.why + ".");
      return s;
    case TrustedFileStatus::kTooLarge:
    case TrustedFileStatus::kUnreadable:
      s.problems.push_back("No fue posible leer " + shown + ": " + file.why + ".");
      return s;
  }
  try {
    ReadValues(IniFile::FromText(services_ini, file.text), s);  // never saved
  } catch (const IniError& e) {
    s.problems.push_back("No fue posible leer " + shown + ": " + e.what());
  }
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
