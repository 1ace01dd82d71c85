// uUpdate: what the update administrator and the client runtime share to
// decide whether a workstation file is out of date and to act on it: the two
// published lists of an installation (the file list "Files.rs" and the
// update sources "UpdateSources.rs", or the newer copies of the client's
// lookup cache), the folder codes those lists use, file versions and dates
// and their comparison, the copy of a file through the system-information
// service, a few settings of the installation's client record, the probe
// for a running client runtime and the start of the update administrator.
//
// Installation data comes from the system-information service through
// TOvSysInfoGateWay; an installation is named by its key (`HlNumber`).
//
// Failures: gateway errors (ESysInfoGateWay), file-list errors
// (RecordsetError) and EUpdate reach the caller, except where a function
// says it logs and swallows them. A published list is believed only when it
// belongs to root or to this process's user and no one else may write it;
// any other is logged as ignored and read as absent.
//
// Thread rule: the program's main thread, as the gateway's objects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/recordset.h"

namespace orvex {

// ---- Groups of the file list ("TipoGrupo").
inline constexpr const char* kGrupoPlataformaCliente = "PlataformaCliente";
inline constexpr const char* kGrupoPlataformaComunCliente = "PlataformaComunCliente";
inline constexpr const char* kGrupoPlataformaComunCompartido = "PlataformaComunCompartido";
inline constexpr const char* kGrupoActualizador = "Actualizador";
// The verification by version number ("TipoVerificacionVersion").
inline constexpr const char* kVerificacionPorNumero = "PorNumero";

// The published lists and the lookup-cache copies that take precedence.
inline constexpr const char* kFilesList = "Files.rs";
inline constexpr const char* kSourcesList = "UpdateSources.rs";
inline constexpr const char* kFilesListCache = "0/lkDICTIONARY_GETFILESLISTtmp.lkp";
inline constexpr const char* kSourcesListCache = "0/lkDICTIONARY_GETUPDATESOURCEStmp.lkp";
// A list file longer than this is refused.
inline constexpr size_t kMaxListFileSize = 256u << 20;

// The update administrator's program file.
inline constexpr const char* kUpdateAdministratorProgram = "VelmoUpdateAdministrator";
// Its automation class.
inline constexpr const char* kUpdateAdministratorClass =
    "VelmoUpdateAdministrator.UpdateAdministrator";

// Whether `group` is one of the three platform groups (without regard to case).
bool EsGrupoPlataforma(std::string_view group);

// ---- Folders of an installation. Paths are native; the texts read from the
// client and platform records lose every "<S>" marker.

// The folder of `code` (compared in upper case) on this machine; empty for
// a code of no folder. Raises the gateway's errors.
std::string ObtenerCarpeta(const std::string& hl_number, const std::string& code);
// Client data "WorkingDir" with a trailing "/".
std::string ObtenerWorkingDir(const std::string& hl_number);
// Client data "SystemDir".
std::string ObtenerSystemDir(const std::string& hl_number);

// Resolves a folder code to a path (ObtenerCarpeta for one installation).
using TFolderResolver = std::function<std::string(const std::string& code)>;
// A resolver for `hl_number` that asks the service once per code.
TFolderResolver CachedFolderResolver(const std::string& hl_number);

// `root` joined with `sub` (only when the trimmed `sub` is not empty, with
// "/" inserted when missing; "\" in `sub` read as "/"), then "/" when
// missing, then `file`.
std::string RutaArchivoCliente(const std::string& root, const std::string& sub,
                               const std::string& file);

// ---- The published lists.

// The file list of the installation: the lookup-cache copy in the working
// folder when it exists (and is believed), else "Files.rs" there; logs each
// miss as the product does. Throws RecordsetError when neither can be opened.
Recordset ArchivosActualizar(const std::string& hl_number);
// The update sources, the same way without logging; nullopt (the list left
// unopened) when neither file exists.
std::optional<Recordset> FuentesActualizacion(const std::string& hl_number);
// The same two lists of a given working folder (with its trailing "/").
Recordset ArchivosActualizarEn(const std::string& working_folder);
std::optional<Recordset> FuentesActualizacionEn(const std::string& working_folder);
// Opens a persisted list that was read and believed: the data layer's open
// entry point.
Recordset AbrirLista(std::string_view bytes);

// ---- Versions and dates.

// The version text of `file` (its version note); empty when it has none.
std::string FileVersion(const std::string& file);
// The file's last-write time as a local date-time (days since 1899-12-30).
// Throws EUpdate when the file cannot be opened.
double FechaArchivo(const std::string& file);
// The date tolerance: whole minutes between the dates at most 1, or 59 to 61
// (a daylight-saving hour).
bool FechasIguales(double a, double b);
// Whole minutes between two dates (truncated).
long long MinutosEntre(double a, double b);
// "dd/mm/yyyy hh:nn:ss".
std::string FormatoFecha(double date);

// Whether the client `file` is current against the list's minimum version or
// date. `minimum_date` 0 stands for none. Writes the product's result entries.
bool VersionArchivoCorriente(const std::string& group, const std::string& file,
                             const std::string& verification, const std::string& minimum_version,
                             double minimum_date);
// Whether the fetched `source` must replace `destination`.
bool CompararVersiones(const std::string& source, const std::string& destination,
                       const std::string& group, const std::string& verification);
// Whether every file of `group` in `list` is current. Logs and swallows its
// errors; always clears the list's filter.
bool CheckVersionTipoGrupo(const std::string& group, Recordset& list, const std::string& hl_number);
bool CheckVersionTipoGrupo(const std::string& group, Recordset& list,
                           const TFolderResolver& resolve);
// The list's "MinimaFechaSoportada" of the current row: Null or an empty text
// read as 0 (no date); another text that is no date throws VariantError.
double MinimaFechaDeFila(const Recordset& list);

// ---- Through the system-information service.

// Copies (or, with `move`, moves) `from` to `to` through the service's
// "COPYFILE" or, when `self_replacing`, "AUTOCOPYFILE". True when it
// succeeded; otherwise `error` holds the service's message (logged).
bool ExecuteSysInfoCopy(const std::string& from, const std::string& to, bool move,
                        bool self_replacing, std::string& backup_file, std::string& error);

bool EsUpdateExpress(const std::string& hl_number);
void SetUpdateExpress(const std::string& hl_number, bool express);
bool EsUpdateAutomatico(const std::string& hl_number);
void AgregarExpOption(const std::string& hl_number, const std::string& class_name);

// ---- The client runtime and the update administrator.

// True when no client runtime runs for this user: neither presence marker
// "VELMO_CLIENT" nor "CLIENT_CONFIG" is held; up to 5 attempts, one second
// apart after each failed one.
bool ClienteNoEjecutando();

// Starts the update administrator program of `folder` for `group`, naming
// the `caller` and passing `extra` (blank-separated parameters). Raises
// EUpdate "No hay usuario interactivo." without an interactive user, and
// when the program may not be run or cannot be started.
void ExecuteUpdateAdministrator(const std::string& group, const std::string& folder,
                                const std::string& caller, const std::string& extra);

// ShellExecute's answers, as callers of ShellExecuteUpdate read them.
inline constexpr int kShellFileNotFound = 2;
inline constexpr int kShellAccessDenied = 5;
inline constexpr int kShellStarted = 33;

// Starts the program `program` with `parameters` (split at blanks; a part
// between double quotes is one parameter, without them) in `folder`: kShellStarted, kShellFileNotFound, or
// kShellAccessDenied for a program that may not run (logged).
int ShellOpen(const std::string& program, const std::string& parameters,
              const std::string& folder);

// Starts `file` (a program; ".Exe" appended when it has no extension and no
// file of the plain name exists) with `parameters` (blank-separated) in
// `folder`. When the program is not found, asks the update administrator's
// automation class to fetch it (ActualizarEjecutable with the file's name,
// the parameters, relaunch and `hl_number`): kShellStarted when the object
// could be created; its errors are swallowed. Otherwise kShellStarted,
// kShellFileNotFound, or kShellAccessDenied for a program that may not run.
int ShellExecuteUpdate(const std::string& file, const std::string& parameters,
                       const std::string& folder, const std::string& hl_number);

// The current user's "Personal" folder ("Personal" of
// Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders in the
// user's hive); empty when it is not set.
std::string CarpetaPersonal();

// Deletes the entries matching `mask` (a folder and a name with "*" and "?")
// in the order the folder lists them, stopping at the first that cannot be
// deleted; a matched folder counts as a failure. True when none failed (no
// match is success).
bool BorrarPorMascara(const std::string& mask);

// `path` when it exists; else, when its folder holds one entry whose name
// equals the last level without regard to case, that entry's path; else
// `path` unchanged.
std::string BuscarSinMayusculas(const std::string& path);

}  // namespace orvex
