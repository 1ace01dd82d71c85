// Installing and removing the service "OvSysInfoService": its systemd unit,
// the "Description" value that the service's registry key carries, and the
// service's secret key file.
//
// systemctl is run (with an argument vector, never a shell) only when systemd
// runs on this machine and the state root is "/": below any other root the
// unit is written and removed as a file and nothing else is touched.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvex {

// A step of the installation that failed. The message is Spanish.
class ServiceInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's key under HKEY_LOCAL_MACHINE.
inline constexpr const char* kOvSysInfoServiceKey =
    "SYSTEM\\CurrentControlSet\\Services\\OvSysInfoService";

// The unit's text: the display name as Description, Type=notify, ExecStart
// `program` (quoted for systemd when it needs it), Restart=on-failure,
// ORVEX_ROOT when the state root is not "/", the confinement (the
// capabilities, system calls and address families the service uses, the
// kernel's tunables, modules, logs and control groups protected, a private
// /tmp, /usr, /boot and /etc read-only except the key file's folder and the
// program's), wanted by multi-user.target. Throws ServiceInstallError for a
// path holding a control character.
std::string OvSysInfoUnitText(const std::filesystem::path& program);

// Whether systemd runs on this machine and the state root is "/".
bool SystemdManagesThisRoot();

// Writes the unit (atomically, mode 0644) at
// SystemdUnitPath("OvSysInfoService.service"), writes "Description" as an
// expandable string under kOvSysInfoServiceKey (errors ignored), reloads and
// enables the unit when systemd manages this root, and creates the secret key
// file when missing. Throws ServiceInstallError.
void InstallOvSysInfoService(const std::filesystem::path& program);

// Disables the unit when systemd manages this root, removes the unit file,
// reloads systemd and deletes the service's registry key (errors ignored).
// The secret key file stays: the secrets stored with it need it. Throws
// ServiceInstallError, also when the unit is not installed.
void UninstallOvSysInfoService();

}  // namespace orvex
