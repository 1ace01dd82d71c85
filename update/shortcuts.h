// Converting the user's shortcuts, once per installation and per version of
// the update administrator: a shortcut whose program is a per-process program
// of earlier versions of the management product (update/shortcut_table.h) is
// pointed at the module program that now runs that process, in the same
// folder, with the process number inside the fifth pair of double quotes of
// its arguments.
//
// The folders, in order: the user's "Desktop", "Startup", "Personal" +
// "/Mis procesos" and "AppData" + "/Microsoft/Internet Explorer/Quick Launch",
// as HKEY_CURRENT_USER's "Shell Folders" give them. In each, the shell-link
// files ("*.lnk") and the launchers our installations write (".desktop"),
// names matched without regard to case; hidden names (starting with ".") are
// no shortcuts, and our own temporary files are among them. A link in a
// shortcut's place is left alone: only the user's own files are rewritten,
// each through a temporary file renamed over it. A shortcut whose program is not in the table is
// not touched at all.
//
// Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update/shortcut_table.h"

namespace orvex {

// `arguments` with the text between the double quotes of the fifth quoted
// argument replaced by `value`. Quotes are counted left to right in pairs;
// with `backslash_escapes` (launchers) a backslash inside quotes hides the
// next character from the count. Fewer than five pairs: unchanged.
std::string ReplaceFifthQuotedArgument(std::string_view arguments, std::string_view value,
                                       bool backslash_escapes);

// The shortcut folders above (each with no trailing "/"); a folder whose
// value is missing or empty is left out.
std::vector<std::string> ShortcutFolders();

// Converts every shortcut of `folder`. True when the folder is missing or
// every shortcut was read (and, when in the table, written); the first
// error ends the folder (logged) and gives false.
bool ConvertShortcutFolder(const std::string& folder, const ShortcutConversionTable& table);

// When the marker "ConvertShortcuts" of `version` is not set: loads the
// release's table, converts every shortcut folder (their results are not
// used) and sets the marker. Throws ConversionTableError when the table
// cannot be read (the marker then stays unset) and the registry's errors.
void DoConvertAllShortcuts(const std::string& installation, const std::string& version);

}  // namespace orvex
