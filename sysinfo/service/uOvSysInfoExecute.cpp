// The logical processes of the store: TOvSysInfo::Execute.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/uFileCopier.h"
#include "common/uOvRegistry.h"
#include "common/uOvTRegSvr.h"
#include "common/uOvWriteToLog.h"
#include "platform/fs_access.h"
#include "platform/process_env.h"
#include "platform/program_trust.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvVersionMatch.h"
#include "sysinfo/protocol/data_text.h"
#include "sysinfo/service/execute_guard.h"
#include "sysinfo/service/uOvSysInfo.h"

extern char** environ;

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRestarterName = "OvSysinfoRestarter";

// An error whose message is the process's whole answer.
class EExecute : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Parameters and answers

// The value of the first line named `name` (without regard to case).
std::string Param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

// "Move" as the clients send it: a number (not 0 is true) or True/False.
bool ParseMove(const std::string& text) {
  bool value = false;
  if (!ParseBoolText(text, value)) throw EExecute("'" + text + "' no es un valor booleano válido");
  return value;
}

// ---------------------------------------------------------------------------
// GetServerLastVersion / GetClientLastVersion

std::string LastVersion(bool server) {
  const char* process = server ? "GetServerLastVersion" : "GetClientLastVersion";
  try {
    THKEY_InstallKeys_LM_Dravo dravo;
    std::string best_key;
    std::string best_version;
    for (int i = 0; i < dravo.Count(); ++i) {
      THKEY_DravoConfig* key = dravo.KeyAt(i);
      if (!key) continue;
      if (ToUpper(server ? key->Servidor() : key->Cliente()) != "PRESENTE") continue;
      std::string version = server ? key->ServerVersion() : key->ClientVersion();
      // Strictly newer: the first of equal versions stays.
      if (TOvVersionUtils::EsVersionMayor(version, best_version)) {
        best_key = dravo.Names()[i];
        best_version = version;
      }
    }
    return best_key;
  } catch (const std::exception& e) {
    throw EExecute(DetailError(process, e.what()));
  }
}

// ---------------------------------------------------------------------------
// The restarter

// The restarter runs with the service's rights: only a program that passes
// the one rule for programs we start.
fs::path FindRestarter() {
  const fs::path candidates[] = {CommonProgramFilesDir() / "Orvex" / "Compartido" / kRestarterName,
                                 ProgramPath().parent_path() / kRestarterName};
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    ProgramTrust trust = CheckProgramToRun(candidate, EffectiveUid());
    if (trust.ok) return trust.resolved;
    LogFile().Write(ltError, "TOvSysInfo.AutoCopyFile: " + trust.Message(candidate));
  }
  throw EExecute(std::string("No se encontró el programa ") + kRestarterName);
}

// Starts `program` without arguments and without waiting, in a session of
// its own (so that stopping the service's process group spares it), with
// standard streams on /dev/null and no descriptor of ours. A thread reaps
// it, so no zombie stays behind.
pid_t StartDetached(const fs::path& program, const fs::path& working_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw EExecute("No fue posible iniciar el programa " + path + " (" + std::strerror(rc) + ")");
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

void StartRestarter() {
  fs::path program = FindRestarter();
  fs::path working_dir = CommonProgramFilesDir() / "Orvex" / "Compartido";
  std::error_code ec;
  if (!fs::is_directory(working_dir, ec)) working_dir = program.parent_path();
  pid_t pid = StartDetached(program, working_dir);
  LogFile().Write(ltAudit, "TOvSysInfo.AutoCopyFile: " + program.string() + " iniciado (pid " +
                               std::to_string(pid) + ")");
}

// ---------------------------------------------------------------------------
// COPYFILE / AUTOCOPYFILE

struct CopyRequest {
  std::string from;
  std::string to;
  bool move = false;
};

CopyRequest ReadCopyRequest(const std::string& input) {
  auto params = ParseDataText(input);
  CopyRequest request;
  request.move = ParseMove(Param(params, "Move"));
  request.from = Param(params, "FromName");
  request.to = Param(params, "ToName");
  return request;
}

// The caller's file-system identity, or none when the caller is this
// process's own user.
std::optional<FsIdentity> IdentityOfCaller(uid_t caller) {
  if (caller == EffectiveUid()) return std::nullopt;
  return IdentityOfUid(caller);
}

// Both ends of a copy, reached through folder descriptors: the destination's
// folder checked and created first, then the source's folder opened with the
// caller's identity.
struct CopyPlaces {
  TInstallationFolders folders;
  TOpenedPlace destination;
  TOpenedPlace source;
  bool move = false;
};

CopyPlaces OpenCopyPlaces(const CopyRequest& request, const std::optional<FsIdentity>& caller,
                          const char* process) {
  CopyPlaces places{TInstallationFolders::FromConfiguration(), {}, {}, false};
  places.destination = places.folders.OpenDestination(request.to);
  {
    std::optional<ScopedFsIdentity> as;
    if (caller) as.emplace(*caller);
    places.source = OpenSource(request.from);
  }
  if (!request.move) return places;
  // Only what the update administrator left in a working folder may go, and
  // only from a folder reached without a link.
  places.move = places.folders.InWorkFolder(request.from) && places.source.without_links;
  if (!places.move) {
    LogFile().Write(ltAudit, std::string("TOvSysInfo.") + process + ": el origen " + request.from +
                                 " se conserva, está fuera de las carpetas de trabajo");
  }
  return places;
}

TFileCopier ServiceCopier(bool replace_read_only, const std::optional<FsIdentity>& caller) {
  TFileCopier copier;
  copier.show_dialogs = false;
  copier.raise_on_failure = false;
  copier.overwrite = true;
  copier.replace_read_only = replace_read_only;
  copier.source_identity = caller;
  return copier;
}

void CopyFileProcess(const std::string& input, uid_t caller_uid) {
  CopyRequest request = ReadCopyRequest(input);
  auto fail = [](const std::string& detail) {
    return EExecute(DetailError("TOvSysInfo.CopyFile", detail));
  };
  std::optional<FsIdentity> caller = IdentityOfCaller(caller_uid);
  CopyPlaces places = [&] {
    try {
      return OpenCopyPlaces(request, caller, "CopyFile");
    } catch (const EExecutePath& e) {
      throw fail(e.what());
    }
  }();
  TFileCopier copier = ServiceCopier(true, caller);
  if (!copier.Copy({places.source.folder.get(), places.source.name, request.from},
                   {places.destination.folder.get(), places.destination.name, request.to},
                   places.move)) {
    throw fail(copier.last_error);
  }
  LogFile().Write(ltAudit, "TOvSysInfo.CopyFile: " + request.from + " copiado a " + request.to);
}

std::string AutoCopyFileProcess(const std::string& input, uid_t caller_uid) {
  CopyRequest request = ReadCopyRequest(input);
  auto fail = [](const std::string& detail) {
    return EExecute(DetailError("TOvSysInfo.AutoCopyFile", detail));
  };
  std::optional<FsIdentity> caller = IdentityOfCaller(caller_uid);
  CopyPlaces places = [&] {
    try {
      return OpenCopyPlaces(request, caller, "AutoCopyFile");
    } catch (const EExecutePath& e) {
      throw fail(e.what());
    }
  }();
  TFileCopier copier = ServiceCopier(false, caller);
  if (!copier.BackupAndCopy({places.source.folder.get(), places.source.name, request.from},
                            {places.destination.folder.get(), places.destination.name, request.to},
                            places.move)) {
    throw fail(copier.last_error);
  }
  LogFile().Write(ltAudit, "TOvSysInfo.AutoCopyFile: " + request.from + " copiado a " + request.to +
                               ", respaldo " + copier.backup_file);
  try {
    StartRestarter();
  } catch (const std::exception& e) {
    // The file is replaced, but the service goes on running the old program:
    // the caller must know the step failed.
    throw fail(e.what());
  }
  DataText out;
  out.Set("BKFile", copier.backup_file);
  return out.Text();
}

// ---------------------------------------------------------------------------
// RegisterApp

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Throws unless `program` may run with the service's rights.
void CheckRunnable(const std::string& program) {
  ProgramTrust trust = CheckProgramToRun(program, EffectiveUid());
  if (!trust.ok) throw EExecute(trust.Message(program));
}

// One file: an empty text when it registered, else its error line. What
// runs code (an executable, a library loaded here or by RegSvr32, RegSvr32
// itself) must pass the rule for programs the service starts.
std::string RegisterOne(const std::string& file, const TInstallationFolders& folders,
                        const TRegSvr32Tool& tool) {
  try {
    if (!FileExists(file)) return file + " No existe el archivo";
    folders.CheckExistingFile(file);
    std::string error;
    bool ok = false;
    switch (RegistrationKind(file)) {
      case TRegKind::kExecutable:
        CheckRunnable(file);
        ok = TRegSvr::RegisterEXE(file, raRegister, error);
        break;
      case TRegKind::kTypeLibrary:
        ok = TRegSvr::RegisterTLB(file, raRegister, error);
        break;
      case TRegKind::kInProcess:
        CheckRunnable(file);
        ok = TRegSvr::RegisterDLL(file, raRegister, error);
        break;
      case TRegKind::kRegSvr32:
        CheckRunnable(file);
        CheckRunnable(tool.Program());
        ok = TRegSvr::RegisterDLLRegSvr32(file, raRegister, error, tool);
        break;
      case TRegKind::kUnknown:
        return file + " Extensión no reconocida para registrar  (" + UpperFileExt(file) + ")";
    }
    if (ok) return "";
    return file + " No fue posible registrar el archivo, con el mensaje de error " + error;
  } catch (const std::exception& e) {
    return file + " Exception : (" + e.what() + ")";
  }
}

std::string RegisterAppProcess(const std::string& input) {
  TInstallationFolders folders = TInstallationFolders::FromConfiguration();
  TRegSvr32Tool tool;
  tool.program = GetEnvOr("ORVEX_REGSVR32", "");
  std::string out;
  for (std::string line : Split(input, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trim(line).empty()) continue;
    std::string error = RegisterOne(line, folders, tool);
    if (!error.empty()) out += error + std::string(kCrLf);
  }
  LogFile().Write(ltAudit, "TOvSysInfo.RegisterApp: " +
                               (out.empty() ? std::string("registrados") : "errores: " + out));
  return out;
}

std::string Run(const std::string& name, const std::string& input, uid_t caller_uid) {
  if (name == "GetServerLastVersion") return LastVersion(true);
  if (name == "GetClientLastVersion") return LastVersion(false);
  if (name == "COPYFILE") {
    CopyFileProcess(input, caller_uid);
    return "";
  }
  if (name == "AUTOCOPYFILE") return AutoCopyFileProcess(input, caller_uid);
  if (name == "GETPATHFROMSTRINGCODE") {
    auto params = ParseDataText(input);
    DataText out;
    out.Set("Path", FolderOfCode(Param(params, "StringCode"), Param(params, "HLNumber")));
    return out.Text();
  }
  if (name == "RegisterApp") return RegisterAppProcess(input);
  throw EExecute("Nombre de proceso lógico  " + name + " no reconocido");
}

}  // namespace

std::string TOvSysInfo::Execute(const std::string& process_name, const std::string& input_params,
                                std::string& output_params) {
  return Execute(process_name, input_params, output_params, EffectiveUid());
}

std::string TOvSysInfo::Execute(const std::string& process_name, const std::string& input_params,
                                std::string& output_params, uid_t caller_uid) {
  output_params.clear();
  try {
    output_params = Run(process_name, input_params, caller_uid);
    return "";
  } catch (const std::exception& e) {
    LogFile().Write(ltError, "TOvSysInfo.Execute " + process_name + ": " + e.what());
    output_params.clear();
    return SysInfoErrorText(e.what());
  }
}

}  // namespace orvex
