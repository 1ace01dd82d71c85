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
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/uFileCopier.h"
#include "common/uOvRegistry.h"
#include "common/uOvTRegSvr.h"
#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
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

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string WithoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The message an error text carries after "SysInfoException=".
std::string ErrorMessageOf(const std::string& text) {
  const std::string mark = std::string(kSysInfoException) + "=";
  size_t at = text.find(mark);
  std::string message = at == std::string::npos ? text : text.substr(at + mark.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// The value `name` of a store answer; an error text becomes the error.
std::string StoreValue(const std::string& answer, std::string_view name) {
  if (IsSysInfoError(answer)) throw EExecute(ErrorMessageOf(answer));
  return Param(ParseDataText(answer), name);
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
    throw EExecute(std::string("Error en ") + process + ", con el detalle : (" + e.what() + ")");
  }
}

// ---------------------------------------------------------------------------
// GETPATHFROMSTRINGCODE

std::string ClientFolder(const std::string& key, std::string_view name) {
  std::string folder = StoreValue(TOvSysInfo::GetClient(key, "", 0), name);
  // An empty folder would turn into a relative path or the file system's root.
  if (folder.empty()) throw EExecute("La llave " + key + " no tiene la carpeta " + std::string(name));
  return WithSlash(folder);
}

std::string ServerFolder(const std::string& key, std::string_view name) {
  std::string folder = StoreValue(TOvSysInfo::GetServer(key, 0), name);
  if (folder.empty()) throw EExecute("La llave " + key + " no tiene la carpeta " + std::string(name));
  return WithSlash(folder);
}

std::string CommonFilesOrvex(const char* part) {
  return WithSlash(WithoutSlash(CommonProgramFilesDir().string())) + "Orvex/" + part + "/";
}

std::string WindowsFolder() { return WithoutSlash(WindowsDir().string()); }

std::string PathFromStringCode(const std::string& code, const std::string& key) {
  using Resolver = std::function<std::string()>;
  const std::pair<const char*, Resolver> table[] = {
      {"OVAPLICATIONCLIENTFOLDER", [&] { return ClientFolder(key, "SystemDir"); }},
      {"WORKINGDIR", [&] { return ClientFolder(key, "WorkingDir"); }},
      {"OVCLIENTMEDIAFOLDER", [&] { return ClientFolder(key, "SystemDir") + "Multimedia/"; }},
      {"OVCLIENTMOVILFOLDERPALM", [&] { return ClientFolder(key, "SystemDir") + "Dispositivos/Palm/"; }},
      {"OVREPORTFOLDERCLIENT", [&] { return ClientFolder(key, "SystemDir") + "Reportes/"; }},
      {"WINSYSDIR", [] { return WithSlash(WindowsFolder()) + "system32"; }},
      {"WINDIR", [] { return WindowsFolder(); }},
      {"OVCOMMONFILESCLIENTE", [] { return CommonFilesOrvex("Cliente"); }},
      {"OVCOMMONFILESCOMPARTIDO", [] { return CommonFilesOrvex("Compartido"); }},
      {"FOLDER_FONTS", [] { return WithSlash(WindowsFolder()) + "Fonts"; }},
      {"OVSERVERAPPLICATION", [&] { return ServerFolder(key, "SystemDir"); }},
      {"OVCOMMONFILESSERVIDOR", [] { return CommonFilesOrvex("Servidor"); }},
  };
  for (const auto& [name, resolve] : table) {
    if (EqualsNoCase(code, name)) return resolve();
  }
  throw EExecute("Constante no registrada (\"" + code + "\")");
}

// ---------------------------------------------------------------------------
// The restarter

// A program the service may run with its rights: a regular, executable
// file owned by root or the service's account that nobody else may change.
bool IsTrustedProgram(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::access(file.c_str(), X_OK) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != EffectiveUid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LogFile().Write(ltError, "TOvSysInfo.AutoCopyFile: se ignora " + file.string() +
                                 ", otros usuarios pueden modificarlo");
    return false;
  }
  return true;
}

fs::path FindRestarter() {
  const fs::path candidates[] = {CommonProgramFilesDir() / "Orvex" / "Compartido" / kRestarterName,
                                 ProgramPath().parent_path() / kRestarterName};
  for (const fs::path& candidate : candidates) {
    if (IsTrustedProgram(candidate)) return candidate;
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

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Whether the copy may delete its source: only what the update
// administrator left in a working folder. Elsewhere the source is kept.
bool MayDeleteSource(const CopyRequest& request, const TInstallationFolders& folders,
                     const char* process) {
  if (!request.move) return false;
  if (folders.InWorkFolder(request.from)) return true;
  LogFile().Write(ltAudit, std::string("TOvSysInfo.") + process + ": el origen " + request.from +
                               " se conserva, está fuera de las carpetas de trabajo");
  return false;
}

void CopyFileProcess(const std::string& input) {
  CopyRequest request = ReadCopyRequest(input);
  auto fail = [](const std::string& detail) {
    return EExecute("Error en TOvSysInfo.CopyFile, con el detalle : (" + detail + ")");
  };
  if (!FileExists(request.from)) {
    throw fail("No se pudo copiar el archivo " + request.from + " a " + request.to);
  }
  TInstallationFolders folders = TInstallationFolders::FromConfiguration();
  try {
    folders.CheckDestination(request.to);
  } catch (const EExecutePath& e) {
    throw fail(e.what());
  }
  std::error_code ec;
  fs::create_directories(fs::path(request.to).parent_path(), ec);  // a failure shows in the copy

  TFileCopier copier;
  copier.show_dialogs = false;
  copier.raise_on_failure = false;
  copier.overwrite = true;
  copier.replace_read_only = true;
  bool move = MayDeleteSource(request, folders, "CopyFile");
  if (!copier.Copy(request.from, request.to, move)) throw fail(copier.last_error);
  LogFile().Write(ltAudit, "TOvSysInfo.CopyFile: " + request.from + " copiado a " + request.to);
}

std::string AutoCopyFileProcess(const std::string& input) {
  CopyRequest request = ReadCopyRequest(input);
  auto fail = [](const std::string& detail) {
    return EExecute("Error en TOvSysInfo.AutoCopyFile, con el detalle : (" + detail + ")");
  };
  for (const std::string& file : {request.from, request.to}) {
    if (!FileExists(file)) throw fail("No existe el archivo " + file);
  }
  TInstallationFolders folders = TInstallationFolders::FromConfiguration();
  try {
    folders.CheckDestination(request.to);
  } catch (const EExecutePath& e) {
    throw fail(e.what());
  }

  TFileCopier copier;
  copier.show_dialogs = false;
  copier.raise_on_failure = false;
  copier.overwrite = true;
  copier.replace_read_only = false;
  bool move = MayDeleteSource(request, folders, "AutoCopyFile");
  if (!copier.BackupAndCopy(request.from, request.to, move)) throw fail(copier.last_error);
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

// One file: an empty text when it registered, else its error line.
std::string RegisterOne(const std::string& file, const TInstallationFolders& folders,
                        const TRegSvr32Tool& tool) {
  try {
    if (!FileExists(file)) return file + " No existe el archivo";
    folders.CheckExistingFile(file);
    std::string error;
    bool ok = false;
    switch (RegistrationKind(file)) {
      case TRegKind::kExecutable:
        ok = TRegSvr::RegisterEXE(file, raRegister, error);
        break;
      case TRegKind::kTypeLibrary:
        ok = TRegSvr::RegisterTLB(file, raRegister, error);
        break;
      case TRegKind::kInProcess:
        ok = TRegSvr::RegisterDLL(file, raRegister, error);
        break;
      case TRegKind::kRegSvr32:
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

std::string Run(const std::string& name, const std::string& input) {
  if (name == "GetServerLastVersion") return LastVersion(true);
  if (name == "GetClientLastVersion") return LastVersion(false);
  if (name == "COPYFILE") {
    CopyFileProcess(input);
    return "";
  }
  if (name == "AUTOCOPYFILE") return AutoCopyFileProcess(input);
  if (name == "GETPATHFROMSTRINGCODE") {
    auto params = ParseDataText(input);
    DataText out;
    out.Set("Path", PathFromStringCode(Param(params, "StringCode"), Param(params, "HLNumber")));
    return out.Text();
  }
  if (name == "RegisterApp") return RegisterAppProcess(input);
  throw EExecute("Nombre de proceso lógico  " + name + " no reconocido");
}

}  // namespace

std::string TOvSysInfo::Execute(const std::string& process_name, const std::string& input_params,
                                std::string& output_params) {
  output_params.clear();
  try {
    output_params = Run(process_name, input_params);
    return "";
  } catch (const std::exception& e) {
    LogFile().Write(ltError, "TOvSysInfo.Execute " + process_name + ": " + e.what());
    output_params.clear();
    return SysInfoErrorText(e.what());
  }
}

}  // namespace orvex
