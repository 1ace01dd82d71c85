// Component registration: after an update installs components, they are
// registered with the system by one of four operations, chosen by the file's
// extension (RegistrationKind):
//
//   ".TLB"                     RegisterTLB: a type library, our interface
//                              description file, under HKEY_CLASSES_ROOT
//   ".OCX"                     RegisterDLL: the shared object's own entry point
//                              "DllRegisterServer", called in this process
//   ".DLL", ".SO"              RegisterDLLRegSvr32: the same call made by our
//                              program "RegSvr32" in a process of its own
//   ".EXE", or no extension    RegisterEXE: the executable server started with
//   on an executable file      its registration switch
//
// A shared object's entry point is `extern "C" int32_t DllRegisterServer(void)`
// (or DllUnregisterServer); 0 means success. Programs are started with an
// argument vector (posix_spawn), never through a shell.
//
// Each operation clears its error output, reports success as a boolean and a
// failure as one line "Error en RegisterXXX: <file> (<message>)"; none raises.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvex {

enum TRegAction { raRegister, raUnregister };

enum class TRegKind { kUnknown, kExecutable, kTypeLibrary, kInProcess, kRegSvr32 };

// The extension of the file name part of `file`, dot included, upper case;
// empty when it has none ("/x/y.tlb" gives ".TLB").
std::string UpperFileExt(const std::string& file);

// Which operation registers `file`, by UpperFileExt; a file without extension
// is an executable server when it is a regular file someone may execute.
TRegKind RegistrationKind(const std::string& file);

// Outcomes of calling a shared object's entry point. The numbers are also the
// exit statuses of the program "RegSvr32" (1 is its usage error).
enum class TDllRegStatus : int {
  kOk = 0,
  kLoadFailed = 2,
  kEntryPointMissing = 3,
  kEntryPointFailed = 4,
};

// Where "RegSvr32" is and how long it may take.
struct TRegSvr32Tool {
  std::string program;  // empty: "RegSvr32" beside the running program
  std::chrono::milliseconds wait{51000};
  // The program that runs: `program`, or "RegSvr32" beside the running one.
  std::string Program() const;
};

class TRegSvr {
 public:
  TRegSvr() = delete;

  // "DllRegisterServer" or "DllUnregisterServer".
  static const char* EntryPoint(TRegAction action);
  // "/regserver" or "/unregserver": the executable server's switch.
  static const char* ExeSwitch(TRegAction action);

  // Registers the type library `file` (a name without folder is taken from
  // the current folder) with its help folder, or removes its registration.
  static bool RegisterTLB(const std::string& file, TRegAction action, std::string& error);

  // Loads `file` into this process, calls its entry point and unloads it.
  static bool RegisterDLL(const std::string& file, TRegAction action, std::string& error);

  // Starts `file` with the action's switch as its one argument; does not wait
  // for it (the child is reaped in the background). Success is the start's.
  static bool RegisterEXE(const std::string& file, TRegAction action, std::string& error);

  // Runs "RegSvr32 /s [/u] file" and waits up to tool.wait for it. Success
  // only when it ends in time with status 0; otherwise the error line
  // "Error en RegisterDLL: ..." says why (the entry point's failure as
  // RegisterDLL words it, a time-out, another status). Surrounding double
  // quotes of `file` are removed. A run that does not end in time is killed.
  static bool RegisterDLLRegSvr32(const std::string& file, TRegAction action, std::string& error,
                                  const TRegSvr32Tool& tool = {});

  // The call behind RegisterDLL and "RegSvr32": loads `file` (RTLD_NOW,
  // RTLD_LOCAL), calls the action's entry point, unloads it. On failure
  // `message` holds the text of the failure.
  static TDllRegStatus CallEntryPoint(const std::string& file, TRegAction action,
                                      std::string& message);
  // The text of a failed CallEntryPoint.
  static std::string StatusMessage(TDllRegStatus status, TRegAction action,
                                   const std::string& file);
};

}  // namespace orvex
