// Where the machine-wide state lives. Everything hangs below one root, the
// environment variable ORVEX_ROOT (default "/"), so that tests and the sample
// machine of scripts/run never touch the real system. The root is read on
// every call: a test may point it elsewhere between calls.
#pragma once

#include <filesystem>
#include <string>

namespace orvex {

// The state root: ORVEX_ROOT when set and not empty, else "/".
std::filesystem::path StateRoot();

// R/var/lib/orvex/registry/HKLM.reg
std::filesystem::path MachineHivePath();
// R/var/lib/orvex/registry/users/<login>.reg
std::filesystem::path UserHivePath(const std::string& login);
// R/var/lib: the default of the seeded "Common AppData" value.
std::filesystem::path DefaultCommonAppData();
// "CommonProgramFiles" when set, else R/opt.
std::filesystem::path CommonProgramFilesDir();
// "WINDIR" when set, else R/opt/Orvex/windows.
std::filesystem::path WindowsDir();
// $XDG_RUNTIME_DIR/orvex when the root is "/", else R/run/user/<uid>/orvex.
// Not created here.
std::filesystem::path UserRuntimeDir();
// R/run/orvex/OvSysInfo.state
std::filesystem::path ServiceStateFile();
// R/etc/orvex/secret.key
std::filesystem::path SecretKeyFile();
// R/etc/systemd/system/<unit>
std::filesystem::path SystemdUnitPath(const std::string& unit);

// Joins a path below the root: Below("var/lib") is R/var/lib.
std::filesystem::path BelowRoot(const std::filesystem::path& relative);

}  // namespace orvex
