// The one rule for a relative path that comes from data (an archive member, a
// line of "FilesToDelete.ini"): it is split into folder levels and refused
// when it could name anything outside the folder it is taken relative to.
//
// Both "/" and "\" separate levels, since archives made on Windows and the
// product's own files write "\". A path is refused when it is absolute
// (a leading separator), names a drive or a stream (a ":" anywhere), climbs
// (a ".." level) or holds a control character. Empty and "." levels (from
// "a//b" or "./a") are dropped. The levels are then walked from a descriptor
// of the base folder without following links (platform/fs_access.h), so a
// link planted in the folder cannot lead out either.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

enum class ConfinedPathStatus {
  kOk,
  kEmpty,     // no level left (an empty text, "/"-only texts are absolute)
  kAbsolute,  // begins with a separator
  kDrive,     // holds ":" (a drive letter or a stream name)
  kClimbs,    // a ".." level
  kControl,   // a control character
};

struct ConfinedPath {
  ConfinedPathStatus status = ConfinedPathStatus::kEmpty;
  std::vector<std::string> levels;  // when kOk: at least one, none empty, "." or ".."
  bool ok() const { return status == ConfinedPathStatus::kOk; }
};

// Splits `text` into its levels by the rule above.
ConfinedPath SplitConfinedPath(std::string_view text);

// Spanish reason for a refusal, fit to follow "<path>: " ("sube de carpeta
// con \"..\""); empty for kOk.
std::string ConfinedPathWhy(ConfinedPathStatus status);

}  // namespace orvex
