#include "platform/process_env.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvex {
namespace fs = std::filesystem;

namespace {

fs::path ProcDir(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The whole content of a small /proc file; nullopt when it cannot be read.
std::optional<std::string> ReadProcFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The session id: field 6 of /proc/<pid>/stat, counted after the command name,
// which is in parentheses and may itself hold blanks and parentheses.
std::optional<pid_t> SessionFromStat(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return static_cast<pid_t>(session);
}

// The kernel's "(deleted)" mark of a replaced program file is not part of
// its name.
std::string StripDeleted(std::string path) {
  const std::string mark = " (deleted)";
  if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0) {
    path.resize(path.size() - mark.size());
  }
  return path;
}

}  // namespace

uid_t CurrentUid() { return ::getuid(); }
uid_t EffectiveUid() { return ::geteuid(); }

std::string LoginNameOfUid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found && found->pw_name && *found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

std::string LoginName() { return LoginNameOfUid(EffectiveUid()); }

std::optional<uid_t> UidOfLogin(const std::string& login) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwnam_r(login.c_str(), &pw, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return std::nullopt;
  return found->pw_uid;
}

std::string ShortHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string host(name);
  size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host.empty() ? "localhost" : host;
}

fs::path ProgramPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return fs::path(StripDeleted(exe.string()));
}

std::string ProgramFileName() { return ProgramPath().filename().string(); }

std::string ProgramName() {
  std::string name = ProgramFileName();
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string GetEnvOr(const std::string& name, const std::string& def) {
  const char* value = std::getenv(name.c_str());
  return value && *value ? std::string(value) : def;
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  fs::path dir = ProcDir(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> stat = ReadProcFile(dir / "stat");
  if (!stat) return std::nullopt;
  std::optional<pid_t> session = SessionFromStat(*stat);
  if (!session) return std::nullopt;

  ProcessInfo info;
  info.pid = pid;
  info.uid = st.st_uid;
  info.session_id = *session;
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    info.image_name = BaseName(StripDeleted(exe.string()));
  } else if (auto comm = ReadProcFile(dir / "comm")) {
    std::string name = *comm;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    info.image_name = name;
  }
  if (auto cmdline = ReadProcFile(dir / "cmdline"); cmdline && !cmdline->empty()) {
    info.command_name = BaseName(cmdline->substr(0, cmdline->find('\0')));
  }
  if (auto login = ReadProcFile(dir / "sessionid")) {
    info.login_session = static_cast<uint32_t>(std::strtoul(login->c_str(), nullptr, 10));
  }
  // The owner as the platform means it is the real uid ("Uid:" of status);
  // the folder's owner is the effective uid and serves when status is gone.
  if (auto status = ReadProcFile(dir / "status")) {
    size_t at = status->find("\nUid:");
    if (at != std::string::npos) {
      info.uid = static_cast<uid_t>(std::strtoul(status->c_str() + at + 5, nullptr, 10));
    }
  }
  return info;
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<pid_t> pids;
  if (DIR* dir = ::opendir("/proc")) {
    while (struct dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (*name < '1' || *name > '9') continue;
      char* end = nullptr;
      long pid = std::strtol(name, &end, 10);
      if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessInfo> list;
  list.reserve(pids.size());
  for (pid_t pid : pids) {
    if (auto info = ReadProcess(pid)) list.push_back(std::move(*info));
  }
  return list;
}

uint32_t OwnLoginSession() {
  auto login = ReadProcFile("/proc/self/sessionid");
  if (!login) return kNoLoginSession;
  return static_cast<uint32_t>(std::strtoul(login->c_str(), nullptr, 10));
}

std::optional<std::string> ProcessOwnerLogin(pid_t pid) {
  auto info = ReadProcess(pid);
  if (!info) return std::nullopt;
  return LoginNameOfUid(info->uid);
}

bool IsInGroup(uid_t uid, const std::string& group) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group gr {};
  struct group* found = nullptr;
  while (::getgrnam_r(group.c_str(), &gr, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return false;
  gid_t gid = found->gr_gid;

  size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.assign(size > 0 ? static_cast<size_t>(size) : 16384, 0);
  struct passwd pw {};
  struct passwd* user = nullptr;
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!user) return false;
  if (user->pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool IsRootOrInGroup(uid_t uid, const std::string& group) {
  return uid == 0 || IsInGroup(uid, group);
}

}  // namespace orvex
