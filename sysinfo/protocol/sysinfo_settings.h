// The transport settings that OvSysInfo and its clients share, read from
// "Services.Ini" in the data folder, section [SysInfoService]:
//
//   Port           TCP port, 1..65535                 default 9097
//   ListenAddress  numeric IPv4 or IPv6 address       default 127.0.0.1
//   CipherKey      32 hexadecimal digits (AES-128)    default 7C3E9A0B52F4D16E8A0C3B97E5D21F4A
//   AdminGroup     group whose members administer     default orvex
//   RequestTimeout     seconds a connection has to send its whole request,
//                      1..300                            default 5
//   MaxConnectionsPerUser  connections one uid holds at once, 1..4096
//                                                     default 32
//   MaxRequestKB       largest request accepted, in KiB, 1..16384
//                                                     default 1024
//   BytesInFlightMB    bytes of requests being received by all connections
//                      together, in MiB, 1..4096      default 64
//
// The last four bound what callers may hold of the service: the connection
// limit is above the 8 threads a busy client program uses, and requests of
// this protocol are small.
//
// A missing or malformed value takes its default, and a malformed one adds a
// note to `problems` for the caller to log. A malformed CipherKey falls back
// to the default key too: both sides read the same file and so still agree,
// while the note makes the mistake visible; the note never holds the key.
// The loader only reads: the file belongs to the service and the installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo/protocol/sysinfo_channel.h"

namespace orvex {

inline constexpr std::string_view kSysInfoSection = "SysInfoService";
inline constexpr uint16_t kDefaultSysInfoPort = 9097;
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1";
inline constexpr std::string_view kDefaultCipherKey = "7C3E9A0B52F4D16E8A0C3B97E5D21F4A";
inline constexpr std::string_view kDefaultAdminGroup = "orvex";
inline constexpr int kDefaultRequestTimeoutSeconds = 5;
inline constexpr size_t kDefaultMaxConnectionsPerUser = 32;
inline constexpr size_t kDefaultMaxRequestKB = 1024;
inline constexpr size_t kDefaultBytesInFlightMB = 64;

struct SysInfoSettings {
  uint16_t port = kDefaultSysInfoPort;
  std::string listen_address{kDefaultListenAddress};
  CipherKey cipher_key{};  // the default key once loaded
  std::string admin_group{kDefaultAdminGroup};
  int request_timeout_seconds = kDefaultRequestTimeoutSeconds;
  size_t max_connections_per_user = kDefaultMaxConnectionsPerUser;
  size_t max_request_kb = kDefaultMaxRequestKB;
  size_t bytes_in_flight_mb = kDefaultBytesInFlightMB;
  // Spanish notes about values that were ignored, for the log.
  std::vector<std::string> problems;
};

// The 16 bytes of a key written as exactly 32 hexadecimal digits (either
// case, surrounding blanks ignored); empty for anything else.
std::optional<CipherKey> ParseCipherKey(std::string_view hex);

// The settings with every default.
SysInfoSettings DefaultSysInfoSettings();

// Reads the settings from `services_ini`. A missing file gives the defaults.
// With `require_trusted` (the service), a file that is not owned by root or
// by this process's user, or that others may write, is ignored: the defaults
// hold and a note says so, since a user who could write it could widen the
// listen address or name the administrators.
SysInfoSettings LoadSysInfoSettings(const std::filesystem::path& services_ini,
                                    bool require_trusted);

// The same for "Services.Ini" in TOvApplication::GetCommonDataFolder().
SysInfoSettings LoadSysInfoSettings(bool require_trusted);

}  // namespace orvex
