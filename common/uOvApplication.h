// The application environment: where the system keeps its machine-wide data,
// which user runs the process, which user owns the desktop, and how a folder
// name is made safe and created.
//
// Folders are native paths ending in "/". The data folder is "Orvex" under
// "Common AppData", the HKEY_LOCAL_MACHINE value seeded with R/var/lib, so it
// is R/var/lib/Orvex/. Texts that become folder names (a sub-folder, an
// installation key, a user such as "DOMAIN\USER") are split at "\" into
// folder levels; in each level "/", "*", "?", double quote, "<", ">" and "|"
// become "-", and a level that is then empty, "." or "..", or holds a control
// character, is refused: the folder functions return empty text or false and
// never raise, so no text leaves the data folder.
//
// Every folder these functions create inside the data folder (the data folder
// itself included) gets mode 1777, sticky and writable by all, so each user's
// programs keep their own files there and nobody can replace another's; a
// folder that already exists is left as it is, and a level that exists as
// anything but a real folder (a symbolic link, a file) is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvex {

class OvApplicationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TOvApplication {
 public:
  TOvApplication() = delete;

  // "Common AppData" (expanded with ExpandFirstVariable), "Orvex", then `sub`
  // split at "\", with a trailing "/"; created with all parents. Empty text
  // when the value is empty, `sub` is refused or the folder cannot be made.
  // When the value is missing (a hive not seeded yet) its seeded default,
  // R/var/lib, is used.
  static std::string GetCommonDataFolder(std::string_view sub = "");

  // GetCommonDataFolder(), then `key`, "Usuarios", `user` (GetCurrentUserName
  // when empty, so "DOMAIN\USER" gives two levels), with a trailing "/";
  // created. Empty text when a level is refused or cannot be made.
  static std::string GetUserDataFolder(std::string_view key, std::string_view user = "");

  // "DOMAIN\USER" of the process's effective user, upper case, at most 250
  // characters. DOMAIN is the environment variable ORVEX_DOMAIN when set and
  // not empty, else the short host name; USER is the login name.
  static std::string GetCurrentUserName();
  // The same form for the owner `uid` of some process.
  static std::string UserNameOfUid(uid_t uid);

  // File name of the desktop shell: the "Shell" value of HKEY_LOCAL_MACHINE
  // "Software\Microsoft\Windows NT\CurrentVersion\WinLogon" (seeded
  // "x-session-manager"; its seeded default when the value is missing), only
  // its file-name part; "explorer.exe" when the value is empty or contains
  // "explorer.exe" (without regard to case).
  static std::string GetShellProgram();

  // The pid of the first running process, in process-list order, whose image
  // name (or the name of its argv[0], or of the shell program's real file when
  // that is a link found on PATH) equals GetShellProgram without regard to
  // case and that is in the caller's login session; 0 when there is none.
  // "Login session": when the caller has an audit login session
  // (/proc/self/sessionid), the process must have the same one; when it has
  // none (a service started by the system), a root caller takes a process of
  // any owner and any other caller only one of its own uid.
  static pid_t OpenShellProcess();

  // The owner of OpenShellProcess's process as "DOMAIN\USER", upper case.
  // Throws OvApplicationError when there is no such process or its owner
  // cannot be read.
  static std::string GetShellProcessUser();

  // Makes a relative folder text safe, in place: split at "\" (leading and
  // trailing "\" ignored), characters replaced as above, levels joined with
  // "/" and a trailing "/" added. An empty text stays empty and is accepted.
  // Returns false and empties `folder` when a level is refused.
  static bool SanitizeFolder(std::string& folder);

  // Sanitises a native folder path level by level (each "*", "?", double
  // quote, "<", ">" and "|" becomes "-", empty levels drop out), makes it end
  // in "/" and creates it with all its parents (mode 0777 less the umask).
  // Returns whether it is a folder afterwards; false for an empty text, the
  // file system's root, or one with a "." or ".." level or a control
  // character. Never raises.
  static bool ForceFolder(std::string& folder);

  // `text` with its first "%NAME%" (from the first percent sign to the next,
  // signs included) replaced by the environment variable NAME (empty when
  // unset); unchanged when it holds fewer than two percent signs.
  static std::string ExpandFirstVariable(std::string_view text);

  // The short host name (at most 49 characters); when "SESSIONNAME" (or,
  // when that is unset or empty, "WINSTATIONNAME") is set, not empty and not
  // "CONSOLE" in upper case, followed by "{", that name and "}".
  static std::string GetTerminalName();

  // Whether an interactive user is present for this process: no file
  // "SinUsuario.Txt" (any case) in the program's own folder, a display is
  // reachable (WAYLAND_DISPLAY's socket, or the local X socket that DISPLAY
  // names, accepts a connection), and this process's user owns the session
  // behind it (owns the display socket, or GetShellProcessUser equals
  // GetCurrentUserName). False on any error.
  static bool IsInteractiveUser();
  // The same with the program folder given (for tests and tools).
  static bool IsInteractiveUser(const std::string& program_folder);
};

}  // namespace orvex
