#include "update/uUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "common/USharedMem.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/dispatch_object.h"
#include "platform/data/recordset_filter.h"
#include "platform/data/recordset_persist.h"
#include "platform/fs_access.h"
#include "platform/process_env.h"
#include "platform/program_trust.h"
#include "platform/registry.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "platform/trusted_file.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/data_text.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "sysinfo/protocol/uOvVersionMatch.h"
#include "update/file_version.h"
#include "update/update_error.h"

extern char** environ;

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr double kMinutesPerDay = 1440.0;
constexpr double kOneMillisecond = 1.0 / 86400000.0;
constexpr long long kSameMinuteWindow = 1;
constexpr long long kHourWindowFrom = 59;
constexpr long long kHourWindowTo = 61;
constexpr int kClientProbeAttempts = 5;
constexpr auto kClientProbePause = std::chrono::milliseconds(1000);
constexpr const char* kClientMarkers[] = {"VELMO_CLIENT", "CLIENT_CONFIG"};

std::string WithoutTypeMarker(std::string text) { return ReplaceAll(std::move(text), "<S>", ""); }

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The platform's groups and the update administrator's own compare versions
// by a minimum; every other group must match exactly.
bool ComparaPorMinimo(const std::string& group) {
  return EsGrupoPlataforma(group) || group == kGrupoActualizador;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// The list file `relative` of the working folder, read when it exists and is
// believed. `log_as` names the operation in the log line of an ignored file.
std::optional<std::string> ReadListFile(const std::string& path, const std::string& log_as) {
  TrustedFileText file = ReadTrustedFile(path, RootOrSelfRule(), kMaxListFileSize);
  if (file.ok()) return std::move(file.text);
  if (file.status != TrustedFileStatus::kMissing) {
    LogFile().Write(ltError, log_as + ". Se ignora el archivo " + path + ": " + file.why);
  }
  return std::nullopt;
}

}  // namespace

bool EsGrupoPlataforma(std::string_view group) {
  const std::string upper = ToUpper(group);
  for (const char* platform :
       {kGrupoPlataformaCliente, kGrupoPlataformaComunCliente, kGrupoPlataformaComunCompartido}) {
    if (upper == ToUpper(platform)) return true;
  }
  return false;
}

// ------------------------------------------------------------------ folders

std::string ObtenerCarpeta(const std::string& hl_number, const std::string& code) {
  const std::string upper = ToUpper(code);
  auto client = [&](const char* name) {
    return WithoutTypeMarker(TOvSysInfoGateWay::SysClientNewInstance(hl_number)->GetString(name));
  };
  auto platform = [](const char* name) {
    return WithoutTypeMarker(TOvSysInfoGateWay::SysPlatformClientNewInstance()->GetString(name));
  };
  // The variable "WINDIR" when set, else the Windows folder below the root.
  auto windows = [] { return GetEnvOr("WINDIR", WindowsDir().string()); };
  if (upper == "OVAPLICATIONCLIENTFOLDER") return client("SystemDir");
  if (upper == "WORKINGDIR") return client("WorkingDir");
  if (upper == "WINSYSDIR") return (WindowsDir() / "system32").string();
  if (upper == "WINDIR") return windows();
  if (upper == "OVCLIENTMEDIAFOLDER") return WithSlash(client("SystemDir")) + "Multimedia";
  if (upper == "OVCLIENTMOVILFOLDERPALM")
    return WithSlash(client("SystemDir")) + "Dispositivos/Palm";
  if (upper == "OVCOMMONFILESCLIENTE") return platform("CommonFilesOrvexClient");
  if (upper == "OVCOMMONFILESCOMPARTIDO") return platform("CommonFilesOrvetShared");
  if (upper == "OVREPORTFOLDERCLIENT") return WithSlash(client("SystemDir")) + "Reportes";
  if (upper == "FOLDER_FONTS") return WithSlash(windows()) + "Fonts";
  return "";
}

std::string ObtenerWorkingDir(const std::string& hl_number) {
  return WithSlash(ObtenerCarpeta(hl_number, "WORKINGDIR"));
}

std::string ObtenerSystemDir(const std::string& hl_number) {
  return ObtenerCarpeta(hl_number, "OVAPLICATIONCLIENTFOLDER");
}

TFolderResolver CachedFolderResolver(const std::string& hl_number) {
  auto cache = std::make_shared<std::map<std::string, std::string>>();
  return [hl_number, cache](const std::string& code) {
    const std::string key = ToUpper(code);
    auto found = cache->find(key);
    if (found != cache->end()) return found->second;
    std::string path = ObtenerCarpeta(hl_number, code);
    cache->emplace(key, path);
    return path;
  };
}

std::string RutaArchivoCliente(const std::string& root, const std::string& sub,
                               const std::string& file) {
  std::string path = root;
  const std::string folder = ReplaceAll(Trim(sub), "\\", "/");
  if (!folder.empty()) {
    if (path.empty() || path.back() != '/') path += '/';
    path += folder;
  }
  return WithSlash(path) + file;
}

// ------------------------------------------------------------------ lists

Recordset AbrirLista(std::string_view bytes) { return OpenRecordset(bytes); }

Recordset ArchivosActualizar(const std::string& hl_number) {
  return ArchivosActualizarEn(ObtenerWorkingDir(hl_number));
}

std::optional<Recordset> FuentesActualizacion(const std::string& hl_number) {
  return FuentesActualizacionEn(ObtenerWorkingDir(hl_number));
}

Recordset ArchivosActualizarEn(const std::string& working) {
  const std::string where = "TUpdateAdministrator.ArchivosActualizar";
  std::string path = working + kFilesListCache;
  std::optional<std::string> bytes = ReadListFile(path, where);
  if (!bytes) {
    LogFile().Write(ltError, where + ". No se encuentra el archivo " + path);
    path = working + kFilesList;
    LogFile().Write(ltError, "Lo intenta buscar en " + path);
    bytes = ReadListFile(path, where);
    if (!bytes) {
      LogFile().Write(ltError, where + ". No se encuentra el archivo " + path);
      throw RecordsetError("No se pudo abrir el archivo " + path);
    }
  }
  return AbrirLista(*bytes);
}

std::optional<Recordset> FuentesActualizacionEn(const std::string& working) {
  const std::string where = "TUpdateAdministrator.FuentesActualizacion";
  std::optional<std::string> bytes = ReadListFile(working + kSourcesListCache, where);
  if (!bytes) bytes = ReadListFile(working + kSourcesList, where);
  if (!bytes) return std::nullopt;
  return AbrirLista(*bytes);
}

// ------------------------------------------------------------------ versions and dates

std::string FileVersion(const std::string& file) {
  return ReadFileVersion(BuscarSinMayusculas(file));
}

namespace {

// Opens a client file for reading: by its name, or else by the entry of its
// folder that matches it without regard to case. Invalid when neither exists.
UniqueFd OpenClientFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.valid() || errno != ENOENT) return fd;
  const std::string found = BuscarSinMayusculas(path);
  if (found == path) {
    errno = ENOENT;  // the look-up may have left another errno behind
    return fd;
  }
  return UniqueFd(open(found.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

double FechaArchivoFd(int fd, const std::string& file) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    throw EUpdate("No fue posible abrir el archivo " + file + " para leer su fecha");
  }
  struct tm local {};
  localtime_r(&st.st_mtim.tv_sec, &local);
  DateParts parts;
  parts.year = local.tm_year + 1900;
  parts.month = local.tm_mon + 1;
  parts.day = local.tm_mday;
  parts.hour = local.tm_hour;
  parts.minute = local.tm_min;
  parts.second = std::min(local.tm_sec, 59);
  parts.millisecond = static_cast<int>(st.st_mtim.tv_nsec / 1000000);
  return EncodeDate(parts);
}

}  // namespace

double FechaArchivo(const std::string& file) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return FechaArchivoFd(fd.get(), file);
}

long long MinutosEntre(double a, double b) {
  return static_cast<long long>(std::trunc(std::fabs(a - b) * kMinutesPerDay));
}

bool FechasIguales(double a, double b) {
  const long long minutes = MinutosEntre(a, b);
  return minutes <= kSameMinuteWindow || (minutes >= kHourWindowFrom && minutes <= kHourWindowTo);
}

std::string FormatoFecha(double date) {
  DateParts p = DecodeDate(date);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", p.day, p.month, p.year, p.hour,
                p.minute, p.second);
  return text;
}

namespace {

bool VerificarFecha(const std::string& group, const std::string& file, int fd, double required) {
  const double actual = FechaArchivoFd(fd, file);
  const bool equal = FechasIguales(required, actual);
  const bool earlier = actual < required - kOneMillisecond;
  const bool current = ComparaPorMinimo(group) ? (equal || !earlier) : equal;
  if (!current) {
    const std::string prefix = "Verificacion archivo por fecha, Archivo: " + file;
    LogFile().WriteResult(ltAudit, prefix + " Requerida: " + FormatoFecha(required), current);
    LogFile().WriteResult(ltAudit, prefix + " Actual: " + FormatoFecha(actual), current);
    LogFile().WriteResult(
        ltAudit, prefix + " Intervalo: " + std::to_string(MinutosEntre(required, actual)), current);
  }
  return current;
}

bool CompararFechas(const std::string& source, const std::string& destination,
                    const std::string& group) {
  const double from = FechaArchivo(source);
  const double to = FechaArchivo(destination);
  const bool equal = FechasIguales(from, to);
  if (ComparaPorMinimo(group)) return !equal && from > to + kOneMillisecond;
  return !equal;
}

}  // namespace

bool VersionArchivoCorriente(const std::string& group, const std::string& file,
                             const std::string& verification, const std::string& minimum_version,
                             double minimum_date) {
  // One open serves the existence, the date or the version of the file.
  UniqueFd fd = OpenClientFile(file);
  if (!fd.valid() && errno == ENOENT) {
    LogFile().WriteResult(
        ltAudit,
        "VersionArchivoCorriente, Archivo: " + file + " NO existe en disco. Resultado: ", false);
    return false;
  }
  if (!EqualsNoCase(verification, kVerificacionPorNumero)) {
    return VerificarFecha(group, file, fd.get(), minimum_date);
  }
  const std::string version = fd.valid() ? ReadFileVersionFd(fd.get()) : "";
  const bool current = ComparaPorMinimo(group)
                           ? !TOvVersionUtils::EsVersionMayor(minimum_version, version)
                           : version == minimum_version;
  if (!current) {
    LogFile().WriteResult(ltAudit,
                          "VersionArchivoCorriente, Archivo: " + file + " Requerida: " +
                              minimum_version + " Actual: " + version + " Resultado: ",
                          current);
  }
  return current;
}

bool CompararVersiones(const std::string& source, const std::string& destination_named,
                       const std::string& group, const std::string& verification) {
  const std::string destination = BuscarSinMayusculas(destination_named);
  bool replace;
  if (!FileExists(source)) {
    replace = false;
  } else if (!FileExists(destination)) {
    replace = true;
  } else if (!EqualsNoCase(verification, kVerificacionPorNumero)) {
    replace = CompararFechas(source, destination, group);
  } else {
    const std::string from = ReadFileVersion(source);
    const std::string to = ReadFileVersion(destination);
    replace = ComparaPorMinimo(group) ? TOvVersionUtils::EsVersionMayor(from, to) : from != to;
  }
  LogFile().WriteResult(ltMsg,
                        "uUpdate CompararVersiones Archivo Origen: " + source +
                            " Archivo Destino: " + destination_named,
                        replace);
  return replace;
}

double MinimaFechaDeFila(const Recordset& list) {
  const Variant& value = list.Value("MinimaFechaSoportada");
  if (value.IsEmptyOrNull()) return 0;
  if (value.vt() == VT_BSTR && Trim(value.ToText()).empty()) return 0;
  return value.ToDate();
}

bool CheckVersionTipoGrupo(const std::string& group, Recordset& list,
                           const std::string& hl_number) {
  return CheckVersionTipoGrupo(group, list, CachedFolderResolver(hl_number));
}

bool CheckVersionTipoGrupo(const std::string& group, Recordset& list,
                           const TFolderResolver& resolve) {
  LogFile().Write(ltStart, "uUpdate CheckVersionTipoGrupo");
  bool result = true;
  try {
    list.SetFilter("TipoGrupo = " + QuotedCriterionText(group));
    LogFile().Write(ltAudit,
                    "CheckVersionTipoGrupo, rs.RecordCount: " + std::to_string(list.RecordCount()));
    if (list.RecordCount() > 0) list.MoveFirst();
    // Fields by position, looked up once for the whole walk.
    const size_t root = list.FieldIndex("DirectorioRaizCliente");
    const size_t sub = list.FieldIndex("DirectorioCliente");
    const size_t name = list.FieldIndex("NombreArchivo");
    const size_t verification = list.FieldIndex("TipoVerificacionVersion");
    const size_t minimum = list.FieldIndex("MinimaVersionSoportada");
    auto text = [&](size_t field) {
      const Variant& value = list.Value(field);
      return value.IsEmptyOrNull() ? std::string() : value.ToText();
    };
    while (!list.Eof() && result) {
      const std::string file = RutaArchivoCliente(resolve(text(root)), text(sub), text(name));
      result = VersionArchivoCorriente(group, file, text(verification), text(minimum),
                                       MinimaFechaDeFila(list));
      if (!result)
        LogFile().Write(ltAudit, "CheckVersionTipoGrupo detectó cambios, Grupo: " + group);
      list.MoveNext();
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(
        ltError,
        "No fue posible completar la verificación de versiones de grupos cliente: " + group, e);
  }
  try {
    list.SetFilter("");
  } catch (const std::exception&) {
    // An empty filter always parses.
  }
  LogFile().WriteResult(ltAudit, "CheckVersionTipoGrupo", result);
  LogFile().Write(ltDown, "CheckVersionTipoGrupo");
  return result;
}

// ------------------------------------------------------------------ through the service

bool ExecuteSysInfoCopy(const std::string& from, const std::string& to, bool move,
                        bool self_replacing, std::string& backup_file, std::string& error) {
  backup_file.clear();
  error.clear();
  const std::string input =
      "FromName=" + from + "\r\nToName=" + to + "\r\nMove=" + (move ? "-1" : "0") + "\r\n";
  try {
    std::string output =
        TOvSysInfoGateWay::Execute(self_replacing ? "AUTOCOPYFILE" : "COPYFILE", input);
    if (self_replacing) backup_file = DataText(output).Get("BKFile");
  } catch (const std::exception& e) {
    error = e.what();
    LogFile().Write(ltError, "uUpdate ExecuteSysInfoCopy Error al copiar " + from + " a " + to +
                                 " con el error " + error);
  }
  return error.empty();
}

bool EsUpdateExpress(const std::string& hl_number) {
  return TOvSysInfoGateWay::SysClientNewInstance(hl_number)->GetInteger("UpdateExpress", 0) == 1;
}

void SetUpdateExpress(const std::string& hl_number, bool express) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance(hl_number);
  client->SetInteger("UpdateExpress", express ? 1 : 0);
  TOvSysInfoGateWay::SetClient(*client);
}

bool EsUpdateAutomatico(const std::string& hl_number) {
  return TOvSysInfoGateWay::SysClientNewInstance(hl_number)->CUConfig().UpdateAutomatico();
}

void AgregarExpOption(const std::string& hl_number, const std::string& class_name) {
  std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance(hl_number);
  if (client->ExpOptions().AddClassName(class_name)) TOvSysInfoGateWay::SetClient(*client);
}

// ------------------------------------------------------------------ client runtime

bool ClienteNoEjecutando() {
  bool none = false;
  for (int attempt = 0; attempt < kClientProbeAttempts; ++attempt) {
    none = true;
    for (const char* marker : kClientMarkers) {
      if (BlockHeld(marker)) {
        none = false;
        break;
      }
    }
    if (none) break;
    std::this_thread::sleep_for(kClientProbePause);
  }
  return none;
}

namespace {

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (const std::string& word : Split(text, ' ')) {
    if (!Trim(word).empty()) words.push_back(Trim(word));
  }
  return words;
}

// The words of a command line: split at blanks, a part between double
// quotes kept whole without them.
std::vector<std::string> CommandWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// Starts a program of our own, detached, with `args` (args[0] the checked
// path), in `folder`; its end is collected so it leaves no zombie. Returns
// the posix_spawn error (0 when it started).
int StartDetached(std::vector<std::string> args, const std::string& folder) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == 0) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return rc;
}

}  // namespace

void ExecuteUpdateAdministrator(const std::string& group, const std::string& folder,
                                const std::string& caller, const std::string& extra) {
  const std::string program = WithSlash(folder) + kUpdateAdministratorProgram;
  const std::string parameters = group + " \"" + caller + "\" " + extra;
  try {
    if (!TOvApplication::IsInteractiveUser()) throw EUpdate("No hay usuario interactivo.");
    LogFile().Write(ltAudit, "uUpdate ExecuteUpdateAdministrator ShellExecute " + program +
                                 " Parametros:  " + parameters);
    ProgramTrust trust = CheckProgramToRun(program, geteuid());
    if (!trust.ok) throw EUpdate(trust.Message(program));
    std::vector<std::string> args = {trust.resolved.string(), group, caller};
    for (const std::string& word : Words(extra)) args.push_back(word);
    int rc = StartDetached(args, folder);
    if (rc != 0) throw EUpdate("No fue posible iniciar " + program + ": " + std::strerror(rc));
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "ExecuteUpdateAdministrator: " + parameters, e);
    throw;
  }
}

int ShellOpen(const std::string& program, const std::string& parameters,
              const std::string& folder) {
  if (!FileExists(program)) return kShellFileNotFound;
  ProgramTrust trust = CheckProgramToRun(program, geteuid());
  if (!trust.ok) {
    LogFile().Write(ltError, trust.Message(program));
    return kShellAccessDenied;
  }
  std::vector<std::string> args = {trust.resolved.string()};
  for (const std::string& word : CommandWords(parameters)) args.push_back(word);
  return StartDetached(args, folder) == 0 ? kShellStarted : kShellFileNotFound;
}

int ShellExecuteUpdate(const std::string& file, const std::string& parameters,
                       const std::string& folder, const std::string& hl_number) {
  std::string program = file;
  if (!fs::path(program).has_extension() && !FileExists(program)) program += ".Exe";
  if (FileExists(program)) return ShellOpen(program, parameters, folder);
  int result = kShellFileNotFound;
  try {
    DispatchPtr updater = CreateAutomationObject(kUpdateAdministratorClass);
    result = kShellStarted;
    CallByName(*updater, "ActualizarEjecutable", DISPATCH_METHOD,
               {Variant::String(fs::path(program).filename().string()), Variant::String(parameters),
                Variant::Bool(true), Variant::String(hl_number)});
  } catch (const std::exception&) {
    // The program stays missing; the caller reads the shell's answer.
  }
  return result;
}

std::string CarpetaPersonal() {
  std::optional<RegValue> value =
      Registry(RootKey::kCurrentUser)
          .Read("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                "Personal");
  return value ? value->text : "";
}

// ------------------------------------------------------------------ files

bool BorrarPorMascara(const std::string& mask) {
  const fs::path pattern(mask);
  const std::string folder = pattern.parent_path().string();
  const std::string name = pattern.filename().string();
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return true;  // no folder: nothing matches
  std::vector<std::string> matches;
  while (dirent* entry = readdir(dir)) {
    std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (fnmatch(name.c_str(), entry_name.c_str(), FNM_CASEFOLD) == 0) matches.push_back(entry_name);
  }
  closedir(dir);
  for (const std::string& match : matches) {
    const std::string path = WithSlash(folder) + match;
    if (unlink(path.c_str()) != 0) return false;
  }
  return true;
}

std::string BuscarSinMayusculas(const std::string& path) {
  if (FileExists(path)) return path;
  const fs::path named(path);
  const std::string folder = named.parent_path().string();
  const std::string name = named.filename().string();
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return path;
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (EqualsNoCase(entry->d_name, name)) {
      found = WithSlash(folder) + entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found.empty() ? path : found;
}

}  // namespace orvex
