#include "update/update_settings.h"

#include <filesystem>

#include "common/uOvApplication.h"
#include "platform/ini_file.h"
#include "platform/trusted_file.h"
#include "sysinfo/protocol/sysinfo_settings.h"

namespace orvex {

long long UpdateSettingInteger(std::string_view key, long long def) {
  std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) return def;
  std::filesystem::path path = std::filesystem::path(folder) / "Services.Ini";
  TrustedFileText file = ReadTrustedFile(path, RootOrSelfRule(), IniFile::kMaxFileSize);
  if (!file.ok()) return def;
  try {
    IniFile ini = IniFile::FromText(path, file.text);
    return ini.ReadInteger(kSysInfoSection, std::string(key), def);
  } catch (const IniError&) {
    return def;
  }
}

uint64_t UnpackLimitSetting() {
  // Above this many megabytes (a pebibyte) the product of MiB would not be a
  // size any disk holds; such a value is taken as written by mistake.
  constexpr long long kMaxMB = 1LL << 30;
  long long mb = UpdateSettingInteger(kUnpackLimitKey, kDefaultUnpackLimitMB);
  if (mb < 1 || mb > kMaxMB) mb = kDefaultUnpackLimitMB;
  return static_cast<uint64_t>(mb) << 20;
}

}  // namespace orvex
