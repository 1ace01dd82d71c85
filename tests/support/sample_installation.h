// The installation the update tests work on: key 1001 on the platform, its
// client on this machine (its platform tree naming `hl_server` as the
// server and "SRV1" as the data server, not in express mode) and its
// programs in `app`, which is created.
#pragma once

#include <filesystem>
#include <string>

namespace orvex::test {

void WriteClientInstallation(const std::filesystem::path& app, const std::string& hl_server);

}  // namespace orvex::test
