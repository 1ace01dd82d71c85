// The machine's update policy: values of [SysInfoService] in "Services.Ini"
// of the data folder, the file the system-information service trusts.
//
// The file is believed only when it belongs to root or to this user and no
// one else may write it (platform/trusted_file.h): a user must not set the
// machine's policy. A missing, unbelieved or unreadable file, or a missing
// value, gives the default.
//
// Safe from any thread: each call reads the file afresh.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvex {

// The value `key` read as an integer, or `def`.
long long UpdateSettingInteger(std::string_view key, long long def);

// "UnpackLimitMB": how many megabytes (MiB) one update package may expand to.
inline constexpr const char* kUnpackLimitKey = "UnpackLimitMB";
// One package carries one program file, and the largest of the product is
// some tens of megabytes; a gigabyte leaves room for any real package and
// still stops an archive built to fill the disk.
inline constexpr long long kDefaultUnpackLimitMB = 1024;

// The setting in bytes; the default for a missing value or one below 1.
uint64_t UnpackLimitSetting();

}  // namespace orvex
