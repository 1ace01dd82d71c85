// Whether a program file may be started by a program running as some user.
//
// One rule for every program we start on someone's behalf (automation
// servers named in the registry, the restarter, registration programs): the
// file is a regular executable that belongs to root or to the runner and that
// no one else can write, and every folder on its real path belongs to root or
// the runner and is writable by no one else, except a folder of root's with
// the sticky bit (such as /tmp). So no other user can replace what runs.
// Thread-safe; reads the file system only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvex {

struct ProgramTrust {
  bool ok = false;
  // The path to start: the checked path with every link resolved, so what
  // runs is what was judged. Empty when !ok.
  std::filesystem::path resolved;
  // Spanish reason, lower case, fit to follow "<path>: "; empty when ok.
  std::string why;
  // "No se permite ejecutar el programa <path>: <why>"
  std::string Message(const std::filesystem::path& program) const;
};

// Judges `program` for a runner whose uid is `runner`. A relative path is
// refused.
ProgramTrust CheckProgramToRun(const std::filesystem::path& program, uid_t runner);

}  // namespace orvex
