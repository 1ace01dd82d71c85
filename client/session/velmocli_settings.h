// VelmoCli's own settings, in "Services.Ini" of the data folder, section
// [VelmoCli]:
//
//   UdpPort              the workstations' notification port   default 2007
//   UdpBroadcastAddress  numeric IPv4 broadcast address        default 192.168.255.255
//   UdpListenAddress     numeric IPv4 address listened on      default 0.0.0.0
//
// The file is believed only when root or this user owns it and no one else
// may write it (a planted file could send notifications elsewhere); a file
// that fails that, or a malformed value, keeps the defaults and leaves a
// note for the log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/data/uUdpMessenger.h"

namespace orvex {

inline constexpr const char* kVelmoCliSection = "VelmoCli";

struct VelmoCliSettings {
  UdpMessengerSettings udp;
  std::vector<std::string> problems;  // Spanish notes for the log
};

VelmoCliSettings LoadVelmoCliSettings(const std::filesystem::path& services_ini);
// The same for "Services.Ini" of the data folder.
VelmoCliSettings LoadVelmoCliSettings();

}  // namespace orvex
