#include "common/uOvTRegSvr.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "platform/type_library.h"

extern char** environ;

namespace orvex {
namespace fs = std::filesystem;
namespace {

std::string Quoted(const std::string& file) { return "\"" + file + "\""; }

std::string ErrorLine(const char* operation, const std::string& file, const std::string& message) {
  return std::string("Error en ") + operation + ": " + file + " (" + message + ")";
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A name without folder means the current folder; the dynamic loader would
// search its library path for it instead.
std::string WithFolder(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return (ec ? fs::path(".") : here).string() + "/" + file;
}

// The folder of `file` with a trailing "/".
std::string FolderOf(const fs::path& file) {
  std::string folder = file.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The help file's folder; a help file named without folder, or relative,
// lies beside the library, and a library without one keeps its help there.
std::string HelpFolder(const TypeLibraryAttributes& library, const std::string& file) {
  if (library.help_file.empty()) return FolderOf(file);
  fs::path help = library.help_file;
  if (help.is_relative()) help = fs::path(file).parent_path() / help;
  return FolderOf(help.lexically_normal());
}

// Starts `argv` with this process's environment, clean signal mask and the
// usual signals at their defaults. Returns 0 or the error number.
int Spawn(const std::vector<std::string>& argv, pid_t& pid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

struct WaitResult {
  bool ended = false;
  bool known = false;  // false when someone else collected the status
  int status = 0;
};

// Waits up to `limit` for `pid` to end and collects it.
WaitResult WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd is close-on-exec by itself. The system call is used directly:
  // this C library's header declares the wrapper without C linkage.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  WaitResult result;
  for (;;) {
    pid_t got = waitpid(pid, &result.status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      result.ended = true;
      result.known = got == pid;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd fd = {pidfd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Why a RegSvr32 run that ended did not succeed.
std::string RegSvr32Failure(const WaitResult& run, TRegAction action, const std::string& file) {
  if (!run.known) return "No se pudo conocer el resultado de RegSvr32";
  if (WIFSIGNALED(run.status)) {
    return "RegSvr32 terminó por la señal " + std::to_string(WTERMSIG(run.status));
  }
  int code = WEXITSTATUS(run.status);
  switch (static_cast<TDllRegStatus>(code)) {
    case TDllRegStatus::kLoadFailed:
    case TDllRegStatus::kEntryPointMissing:
    case TDllRegStatus::kEntryPointFailed:
      return TRegSvr::StatusMessage(static_cast<TDllRegStatus>(code), action, file);
    default:
      return "RegSvr32 terminó con el estado " + std::to_string(code);
  }
}

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

}  // namespace

std::string UpperFileExt(const std::string& file) {
  size_t slash = file.rfind('/');
  size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return ToUpper(file.substr(dot));
}

TRegKind RegistrationKind(const std::string& file) {
  std::string ext = UpperFileExt(file);
  if (ext == ".EXE") return TRegKind::kExecutable;
  if (ext == ".TLB") return TRegKind::kTypeLibrary;
  if (ext == ".OCX") return TRegKind::kInProcess;
  if (ext == ".DLL" || ext == ".SO") return TRegKind::kRegSvr32;
  struct stat st;
  if (ext.empty() && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
    return TRegKind::kExecutable;
  }
  return TRegKind::kUnknown;
}

std::string TRegSvr32Tool::Program() const {
  return program.empty() ? (ProgramPath().parent_path() / "RegSvr32").string() : program;
}

const char* TRegSvr::EntryPoint(TRegAction action) {
  return action == raRegister ? "DllRegisterServer" : "DllUnregisterServer";
}

const char* TRegSvr::ExeSwitch(TRegAction action) {
  return action == raRegister ? "/regserver" : "/unregserver";
}

bool TRegSvr::RegisterTLB(const std::string& file, TRegAction action, std::string& error) {
  error.clear();
  try {
    std::string path = WithFolder(file);
    if (!FileExists(path)) throw std::runtime_error("File " + Quoted(path) + " not found");
    TypeLibraryAttributes library = LoadTypeLibrary(path);
    if (action == raRegister) {
      RegisterTypeLibrary(library, path, HelpFolder(library, path));
    } else {
      UnregisterTypeLibrary(library);
    }
    return true;
  } catch (const std::exception& e) {
    error = ErrorLine("RegisterTLB", file, e.what());
  }
  return false;
}

TDllRegStatus TRegSvr::CallEntryPoint(const std::string& file, TRegAction action,
                                      std::string& message) {
  message.clear();
  std::unique_ptr<void, LibraryCloser> library(dlopen(WithFolder(file).c_str(), RTLD_NOW | RTLD_LOCAL));
  TDllRegStatus status = TDllRegStatus::kOk;
  if (!library) {
    const char* why = dlerror();
    LogFile().Write(ltError, std::string("dlopen: ") + (why ? why : file));
    status = TDllRegStatus::kLoadFailed;
  } else if (void* symbol = dlsym(library.get(), EntryPoint(action)); !symbol) {
    status = TDllRegStatus::kEntryPointMissing;
  } else if (reinterpret_cast<int32_t (*)()>(symbol)() != 0) {
    status = TDllRegStatus::kEntryPointFailed;
  }
  if (status != TDllRegStatus::kOk) message = StatusMessage(status, action, file);
  return status;
}

std::string TRegSvr::StatusMessage(TDllRegStatus status, TRegAction action,
                                   const std::string& file) {
  switch (status) {
    case TDllRegStatus::kOk:
      return "";
    case TDllRegStatus::kLoadFailed:
      return "Failed to load " + Quoted(file);
    case TDllRegStatus::kEntryPointMissing:
      return std::string(EntryPoint(action)) + " procedure not found in " + Quoted(file);
    case TDllRegStatus::kEntryPointFailed:
      return std::string("Call to ") + EntryPoint(action) + " failed in " + Quoted(file);
  }
  return "";
}

bool TRegSvr::RegisterDLL(const std::string& file, TRegAction action, std::string& error) {
  error.clear();
  try {
    std::string message;
    if (CallEntryPoint(file, action, message) == TDllRegStatus::kOk) return true;
    error = ErrorLine("RegisterDLL", file, message);
  } catch (const std::exception& e) {
    error = ErrorLine("RegisterDLL", file, e.what());
  }
  return false;
}

bool TRegSvr::RegisterEXE(const std::string& file, TRegAction action, std::string& error) {
  error.clear();
  pid_t pid = 0;
  int rc = Spawn({file, ExeSwitch(action)}, pid);
  if (rc != 0) {
    error = ErrorLine("RegisterEXE", file, std::strerror(rc));
    return false;
  }
  ReapInBackground(pid);
  return true;
}

bool TRegSvr::RegisterDLLRegSvr32(const std::string& file, TRegAction action, std::string& error,
                                  const TRegSvr32Tool& tool) {
  error.clear();
  std::string path = file;
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  std::string program = tool.Program();
  std::vector<std::string> argv = {program, "/s"};
  if (action == raUnregister) argv.push_back("/u");
  argv.push_back(path);

  pid_t pid = 0;
  if (int rc = Spawn(argv, pid); rc != 0) {
    error = ErrorLine("RegisterDLL", path, program + ": " + std::strerror(rc));
    return false;
  }
  WaitResult run = WaitFor(pid, tool.wait);
  if (!run.ended) {
    kill(pid, SIGKILL);
    WaitFor(pid, std::chrono::milliseconds(5000));
    error = ErrorLine("RegisterDLL", path,
                      "RegSvr32 no terminó en " + std::to_string(tool.wait.count()) + " ms");
    return false;
  }
  if (run.known && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return true;
  error = ErrorLine("RegisterDLL", path, RegSvr32Failure(run, action, path));
  return false;
}

}  // namespace orvex
