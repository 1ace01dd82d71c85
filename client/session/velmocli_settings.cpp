#include "client/session/velmocli_settings.h"

#include <arpa/inet.h>

#include "common/uOvApplication.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "platform/trusted_file.h"

namespace orvex {
namespace {

constexpr size_t kMaxServicesIni = 1 << 20;

bool IsIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string Ignored(const char* key, const std::string& value) {
  return "Services.Ini: el valor \"" + std::string(key) + "\" de [" + kVelmoCliSection + "] no es válido (" + value +
         "); se usa el predeterminado.";
}

}  // namespace

VelmoCliSettings LoadVelmoCliSettings(const std::filesystem::path& services_ini) {
  VelmoCliSettings settings;
  TrustedFileText file = ReadTrustedFile(services_ini, RootOrSelfRule(), kMaxServicesIni);
  if (!file.ok()) {
    if (file.status != TrustedFileStatus::kMissing) {
      settings.problems.push_back(services_ini.string() + ": " + file.why + "; se usan los valores predeterminados.");
    }
    return settings;
  }
  IniFile ini = IniFile::FromText(services_ini, file.text);
  const std::string port = Trim(ini.ReadString(kVelmoCliSection, "UdpPort", ""));
  if (!port.empty()) {
    long long value = -1;
    try {
      value = std::stoll(port);
    } catch (const std::exception&) {
    }
    if (value >= 1 && value <= 65535 && std::to_string(value) == port) {
      settings.udp.port = static_cast<uint16_t>(value);
    } else {
      settings.problems.push_back(Ignored("UdpPort", port));
    }
  }
  for (auto [key, field] : {std::pair{"UdpBroadcastAddress", &settings.udp.broadcast_address},
                            std::pair{"UdpListenAddress", &settings.udp.listen_address}}) {
    const std::string value = Trim(ini.ReadString(kVelmoCliSection, key, ""));
    if (value.empty()) continue;
    if (IsIpv4(value)) {
      *field = value;
    } else {
      settings.problems.push_back(Ignored(key, value));
    }
  }
  return settings;
}

VelmoCliSettings LoadVelmoCliSettings() {
  return LoadVelmoCliSettings(std::filesystem::path(TOvApplication::GetCommonDataFolder()) / "Services.Ini");
}

}  // namespace orvex
