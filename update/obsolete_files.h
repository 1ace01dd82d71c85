// Deleting the files and folders that a new version of the platform no longer
// uses, once per installation and per version of the update administrator.
//
// The list is "FilesToDelete.ini" in the installation's system folder (the
// "SystemDir" of HKEY_LOCAL_MACHINE\Software\Orvex\Velmo\<installation>\Client):
// section "Files" holds one mask per line ("*" and "?" allowed), section
// "Folders" one folder per line, both relative to the system folder. Every
// line is confined to the system folder (update/confined_path.h) and walked
// without following links: a line that could name anything outside it is
// refused, logged, and counts as a failed deletion. Blank lines name nothing
// and are skipped. The file itself is believed only when it belongs to root
// or to this user and no one else may write it (platform/trusted_file.h).
//
// Deleting a mask deletes the matching entries in the order the folder lists
// them, until one cannot be deleted: a folder, a read-only file (no owner
// write bit, as the file copier reads "read-only") or a refused unlink. A
// mask that matches nothing succeeds. Names are matched without regard to
// case. A folder line removes that folder, which must be empty and exist.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr std::string_view kFilesToDeleteIni = "FilesToDelete.ini";

// When the marker "FilesDeleted" of `version` is not set and the system
// folder holds "FilesToDelete.ini": deletes by every "Files" line, then
// removes every "Folders" line, stopping at the first failure; sets the
// marker when nothing failed. Throws the registry's errors (for example
// EOvRegistry "Llave <installation> no encontrada") and those of opening the
// system folder; the caller logs them.
void DoDeleteObsoleteFiles(const std::string& installation, const std::string& version);

// The lines of section `name` of an ini text: those after the line "[" + name
// + "]" (a whole line, case ignored) up to the next line that, trimmed, begins
// with "[" and ends with "]"; "\r" line ends removed, nothing else changed.
std::vector<std::string> IniSectionLines(std::string_view text, std::string_view name);

// Whether `name` matches the file mask `mask` ("*" any run, "?" one
// character, "*.*" everything), without regard to case.
bool MatchesFileMask(std::string_view mask, std::string_view name);

// The two steps, relative to the open folder `base`; true on success.
bool DeleteByMaskBeneath(int base, std::string_view line);
bool RemoveFolderBeneath(int base, std::string_view line);

}  // namespace orvex
