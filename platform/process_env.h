// The process and user environment: who runs this process, on which host,
// from which program file; the environment; the running processes as /proc
// shows them; users and groups.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

uid_t CurrentUid();    // real uid
uid_t EffectiveUid();  // effective uid

// The login name of `uid` from the user database; the uid in decimal when it
// has no entry.
std::string LoginNameOfUid(uid_t uid);
// LoginNameOfUid(EffectiveUid()).
std::string LoginName();
// The uid of a login name, when the user exists.
std::optional<uid_t> UidOfLogin(const std::string& login);

// The host name up to its first ".".
std::string ShortHostName();

// The running program's file (/proc/self/exe), its file name, and that name
// without its extension ("OvSysInfo" for ".../OvSysInfo", "x" for "x.bin").
std::filesystem::path ProgramPath();
std::string ProgramFileName();
std::string ProgramName();

// Environment access. GetEnv gives nullopt for an unset variable.
std::optional<std::string> GetEnv(const std::string& name);
// The value, or `def` when the variable is unset or empty.
std::string GetEnvOr(const std::string& name, const std::string& def);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The audit login session of a process that has none (a service started by the
// system, or a kernel without audit).
inline constexpr uint32_t kNoLoginSession = 4294967295u;

struct ProcessInfo {
  pid_t pid = 0;
  // Basename of /proc/<pid>/exe, or the kernel's short command name (comm, at
  // most 15 characters) when the link cannot be read (another user's process).
  std::string image_name;
  // Basename of argv[0]; empty when unreadable (kernel threads, zombies).
  std::string command_name;
  uid_t uid = 0;                                // real uid of the process
  pid_t session_id = 0;                         // from /proc/<pid>/stat
  uint32_t login_session = kNoLoginSession;     // /proc/<pid>/sessionid
};

// The processes running now, in ascending pid order. Processes that vanish
// while the list is read are left out.
std::vector<ProcessInfo> ListProcesses();
// One process; nullopt when it does not exist (or vanished).
std::optional<ProcessInfo> ReadProcess(pid_t pid);
// The audit login session of this process.
uint32_t OwnLoginSession();
// The login name of a process's owner; nullopt when the process is gone.
std::optional<std::string> ProcessOwnerLogin(pid_t pid);

// Whether `uid` is a member of the group `group` (primary or supplementary);
// false when the user or the group does not exist.
bool IsInGroup(uid_t uid, const std::string& group);
// uid 0, or a member of `group`.
bool IsRootOrInGroup(uid_t uid, const std::string& group);

}  // namespace orvex
