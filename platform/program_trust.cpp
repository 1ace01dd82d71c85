#include "platform/program_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex {

namespace {

namespace fs = std::filesystem;

ProgramTrust Refuse(std::string why) {
  ProgramTrust trust;
  trust.why = std::move(why);
  return trust;
}

bool OwnedByRootOr(const struct stat& st, uid_t runner) {
  return st.st_uid == 0 || st.st_uid == runner;
}

// A folder others may write is accepted only when root owns it and its
// sticky bit keeps users from replacing one another's files.
std::string JudgeFolder(const fs::path& folder, uid_t runner) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0)
    return "no se puede examinar la carpeta " + folder.string() + " (" + strerror(errno) + ")";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " no es una carpeta";
  if (!OwnedByRootOr(st, runner))
    return "la carpeta " + folder.string() + " pertenece al usuario " + std::to_string(st.st_uid);
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool sticky_of_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (others_write && !sticky_of_root)
    return "otros usuarios pueden escribir en la carpeta " + folder.string();
  return "";
}

}  // namespace

std::string ProgramTrust::Message(const fs::path& program) const {
  return "No se permite ejecutar el programa " + program.string() + ": " + why;
}

ProgramTrust CheckProgramToRun(const fs::path& program, uid_t runner) {
  if (!program.is_absolute()) return Refuse("la ruta no es absoluta");
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  if (ec) return Refuse("no existe o no se puede resolver (" + ec.message() + ")");

  for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
    std::string why = JudgeFolder(folder, runner);
    if (!why.empty()) return Refuse(why);
    if (folder == folder.root_path()) break;
  }

  int fd = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Refuse(std::string("no se puede abrir (") + strerror(errno) + ")");
  struct stat st {};
  int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return Refuse(std::string("no se puede examinar (") + strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) return Refuse("no es un archivo normal");
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return Refuse("no es ejecutable");
  if (!OwnedByRootOr(st, runner))
    return Refuse("pertenece al usuario " + std::to_string(st.st_uid));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Refuse("otros usuarios pueden escribirlo");

  ProgramTrust trust;
  trust.ok = true;
  trust.resolved = real;
  return trust;
}

}  // namespace orvex
