// RegSvr32: registers or removes a shared object by calling its own entry
// point (DllRegisterServer or DllUnregisterServer) in a process of its own,
// so that a library that misbehaves takes down only this process.
//
//   RegSvr32 [/s] [/u] file
//
// Exit status: 0 success, 1 wrong arguments, otherwise the TDllRegStatus of
// the failure (2 not loaded, 3 entry point missing, 4 entry point failed).
// Failures are written to standard error, also with /s.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/uOvTRegSvr.h"
#include "platform/text.h"

namespace orvex {
namespace {

constexpr const char* kUsage =
    "Uso: RegSvr32 [/s] [/u] archivo\n"
    "  /s  sin mensaje de éxito\n"
    "  /u  anula el registro (DllUnregisterServer)\n";

constexpr int kUsageError = 1;
constexpr int kOtherError = 5;

struct Arguments {
  bool silent = false;
  TRegAction action = raRegister;
  std::vector<std::string> files;
};

// Only these exact words are switches: an absolute path also starts with "/".
Arguments Parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string word = ToLower(argv[i]);
    if (word == "/s" || word == "-s" || word == "/silent") args.silent = true;
    else if (word == "/u" || word == "-u") args.action = raUnregister;
    else args.files.push_back(argv[i]);
  }
  return args;
}

int Main(int argc, char** argv) {
  Arguments args = Parse(argc, argv);
  if (args.files.size() != 1) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  const std::string& file = args.files.front();
  std::string message;
  TDllRegStatus status = TRegSvr::CallEntryPoint(file, args.action, message);
  if (status != TDllRegStatus::kOk) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return static_cast<int>(status);
  }
  if (!args.silent) {
    std::printf("%s en %s se completó correctamente.\n", TRegSvr::EntryPoint(args.action),
                file.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  try {
    return orvex::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fputs("Error desconocido\n", stderr);
  }
  return orvex::kOtherError;
}
