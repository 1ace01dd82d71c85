// The once-per-version markers of the update's clean-ups: boolean values in
// the current user's tree of an installation,
//   HKEY_CURRENT_USER\Software\Orvex\Velmo\<installation>\Mark_<operation>_<version>
// where the operation is "FilesDeleted" or "ConvertShortcuts" and the version
// is the update administrator's own file version text (possibly empty).
//
// Reading never raises: a missing value is created false and read false, and
// any error reads false (the clean-up then runs again, which is harmless).
// Setting raises the registry's error. Not for two threads at once.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

inline constexpr std::string_view kMarkFilesDeleted = "FilesDeleted";
inline constexpr std::string_view kMarkConvertShortcuts = "ConvertShortcuts";

// "Mark_" + operation + "_" + version.
std::string UpdateMarkerName(std::string_view operation, std::string_view version);

// The marker's value; false when it is missing (then created false) or on
// any error.
bool ReadUpdateMarker(const std::string& installation, std::string_view operation,
                      std::string_view version);

// Writes the marker true, creating the installation's key when needed.
// Throws EOvRegistry or RegistryError when it cannot.
void SetUpdateMarker(const std::string& installation, std::string_view operation,
                     std::string_view version);

}  // namespace orvex
