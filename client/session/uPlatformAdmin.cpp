/*
 * Checks whether a workstation's copies of the published files are current, and copies and
 * registers the update administrator's files, working over a filtered recordset of those files.
 * Each walker first sets a filter on the recordset and relies on a FilterReset guard to clear it
 * however the walk ends. Each row's installed path is resolved through a folder resolver built
 * once per walk from the key. The three installing steps first check, through the effective user
 * id and the configured admin group, that the process may install at all. Exceptions are caught,
 * logged and turned into a false answer with a Spanish message.
 */
#include "client/session/uPlatformAdmin.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/session/uFrmFileVersion.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/dispatch_object.h"
#include "platform/data/recordset_filter.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/sysinfo_settings.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "update/uUpdate.h"
#include "update/uUpdateAdministrator.h"

namespace orvex {
namespace {

// CopiarActualizador tries each file up to this many times. The pause also follows the final
// failed attempt, so a file that never copies costs about 300 ms of waiting.
constexpr int kCopyAttempts = 3;
constexpr std::chrono::milliseconds kCopyPause{100};

// Builds the row filter for one group; QuotedCriterionText quotes the group value for the
// criterion text.
std::string FilterOfGroup(const std::string& group) { return "TipoGrupo = " + QuotedCriterionText(group); }

// A null or empty field reads as "", so path building and comparisons never see a null.
std::string TextOf(const Recordset& files, const char* field) {
  const Variant& value = files.Value(field);
  return value.IsEmptyOrNull() ? std::string() : value.ToText();
}

// Clears the list's filter on every way out of a walk.
class FilterReset {
 public:
  // Holds a reference, so the recordset must outlive the guard; every use here declares it inside
  // the walk's scope.
  explicit FilterReset(Recordset& files) : files_(files) {}
  // A destructor is implicitly noexcept, so an exception escaping here would end the program,
  // above all while another exception is already unwinding; the catch keeps the reset from
  // throwing out.
  ~FilterReset() {
    try {
      files_.SetFilter("");
    } catch (const std::exception&) {
      // An empty filter always parses.
    }
  }

 private:
  Recordset& files_;
};

// The installed path of the current row: the resolved root, then the
// sub-folder (never for the update administrator's own files), then the name.
std::string PathOfRow(const Recordset& files, const TFolderResolver& resolve) {
  // For the update administrator's own group the client sub-folder is dropped, so the path becomes
  // root plus file name; every other group gets root, sub-folder, then name.
  const std::string group = TextOf(files, "TipoGrupo");
  const std::string root = resolve(TextOf(files, "DirectorioRaizCliente"));
  const std::string sub = EqualsNoCase(group, kGrupoActualizador) ? "" : TextOf(files, "DirectorioCliente");
  return RutaArchivoCliente(root, sub, TextOf(files, "NombreArchivo"));
}

// Answers true, with the message already filled in, when the user may not install; callers return
// false at once.
bool RefusedForNonAdministrator(const std::string& hl_number, std::string& message) {
  if (UsuarioPuedeInstalar()) return false;
  message = MensajeRequiereAdministrador(hl_number);
  return true;
}

}  // namespace

bool UsuarioPuedeInstalar() {
  // Effective uid 0 is accepted without reading the settings; any other user must pass
  // IsRootOrInGroup for the configured admin group.
  const uid_t uid = geteuid();
  if (uid == 0) return true;
  return IsRootOrInGroup(uid, LoadSysInfoSettings(true).admin_group);
}

std::string MensajeRequiereAdministrador(const std::string& hl_number) {
  // The group name is read from the settings on each call, so the message names the group as it is
  // configured now.
  return "Los archivos de la plataforma de la llave " + hl_number +
         " deben actualizarse y la actualización sólo puede hacerla un administrador del equipo: "
         "un miembro del grupo \"" +
         LoadSysInfoSettings(true).admin_group +
         "\" (o root) debe iniciar el sistema en este equipo, o ejecutar el programa "
         "VelmoUpdateAdministrator.";
}

bool CheckVersion(const std::string& group, Recordset& files, int module, const std::string& hl_number,
                  std::string& message, bool all) {
  // The ltStart entry here is paired with the ltDown entry before the return, bracketing the check
  // in the log.
  LogFile().Write(ltStart, "CheckVersion");
  message.clear();
  bool result = true;
  try {
    // Declared before the first SetFilter, so the filter is cleared on normal exit and when an
    // exception leaves the try block.
    FilterReset reset(files);
    if (all) {
      files.SetFilter("");
    } else {
      // For kTodosLosModulos the comparison becomes "AND NumeroModulo >= -10000", which keeps
      // every module of the group numbered at least that; any other value selects exactly one
      // module, for example "AND NumeroModulo = 3".
      const char* comparison = module == kTodosLosModulos ? " AND NumeroModulo >= " : " AND NumeroModulo = ";
      files.SetFilter(FilterOfGroup(group) + comparison + std::to_string(module));
    }
    LogFile().Write(ltMsg, "CheckVersion, rs.RecordCount: " + std::to_string(files.RecordCount()));
    // Only a non-empty selection is moved to its first row; result starts true, so a selection
    // with no rows answers that everything is current.
    if (files.RecordCount() > 0) files.MoveFirst();
    // The resolver is built once for the whole walk, after filtering, and reused for every row.
    const TFolderResolver resolve = CachedFolderResolver(hl_number);
    const bool interactive = TOvApplication::IsInteractiveUser();
    // The walk stops at the first file out of date because the loop condition tests result; later
    // rows are not checked.
    while (!files.Eof() && result) {
      const std::string path = PathOfRow(files, resolve);
      // For an interactive user each path is shown in the version form before it is compared.
      if (interactive) TFrmFileVersion::ReportFile(path);
      result = VersionArchivoCorriente(group, path, TextOf(files, "TipoVerificacionVersion"),
                                       TextOf(files, "MinimaVersionSoportada"), MinimaFechaDeFila(files));
      if (!result) LogFile().Write(ltMsg, "CheckVersion detectó cambios, archivo: " + path);
      files.MoveNext();
    }
  } catch (const std::exception& e) {
    // The message names the group and then gets the exception text appended, after the shorter
    // text has been logged.
    message = "No fue posible completar la verificación de versiones de las aplicaciones cliente: " + group;
    LogFile().WriteException(ltError, message, e);
    message += " (" + std::string(e.what()) + ")";
    // Files that could not be compared are not known to be current.
    result = false;
  }
  LogFile().WriteResult(ltMsg, "CheckVersion", result);
  LogFile().Write(ltDown, "CheckVersion");
  return result;
}

// Runs CheckVersion on the module-platform group for a single module, with all = false, and turns
// any exception into a false answer with its own message.
bool CheckModulePlatformVersion(int module, Recordset& files, std::string& message,
                                const std::string& hl_number) {
  try {
    return CheckVersion(kGrupoPlataformaModulo, files, module, hl_number, message);
  } catch (const std::exception& e) {
    message = "No fue posible completar la verificación de version de la plataforma para el módulo " +
              std::to_string(module) + " (" + e.what() + ")";
    LogFile().WriteException(ltError, message, e);
    return false;
  }
}

bool EjecutarActualizador(const std::string& group, const std::string& hl_number, std::string& message) {
  // The message is cleared first so that a success leaves it empty.
  message.clear();
  // Who may not install learns who can before anything else: an
  // interactive session would not change that.
  if (RefusedForNonAdministrator(hl_number, message)) return false;
  // This check comes after the install permission check, so a user who may not install never sees
  // this message.
  if (!TOvApplication::IsInteractiveUser()) {
    message = "No fue posible realizar la actualización de las aplicaciones porque no hay usuario interactivo.";
    LogFile().Write(ltError, "uPlatformAdmin " + message);
    return false;
  }
  try {
    // A new update administrator object is created on every call. The answer is the ToBool of its
    // method's result, so a true result from that call is the only way this returns true.
    DispatchPtr administrator = CreateAutomationObject(kUpdateAdministratorClass);
    return CallByName(*administrator, "ActualizarPlataformaCliente", DISPATCH_METHOD,
                      {Variant(std::string()), Variant(std::string()), Variant::Bool(false), Variant(group),
                       Variant(hl_number)})
        .ToBool();
  } catch (const std::exception& e) {
    message = "No fue posible realizar la actualización de las aplicaciones para la llave " + hl_number + ": " +
              group + " (" + e.what() + ")";
    LogFile().Write(ltError, "EjecutarActualizador: " + message);
    return false;
  }
}

bool CopiarActualizador(const std::string& group, Recordset& files, const std::string& client_dir,
                        const std::string& hl_number, std::string& message) {
  message.clear();
  if (RefusedForNonAdministrator(hl_number, message)) return false;
  bool result = true;
  try {
    FilterReset reset(files);
    files.SetFilter(FilterOfGroup(group));
    if (files.RecordCount() > 0) files.MoveFirst();
    const TFolderResolver resolve = CachedFolderResolver(hl_number);
    while (!files.Eof() && result) {
      const std::string name = TextOf(files, "NombreArchivo");
      // The source is the "DAS" sub-folder under the resolved root, and the destination is the
      // file name directly in client_dir, with no sub-folder.
      const std::string source = RutaArchivoCliente(resolve(TextOf(files, "DirectorioRaizCliente")), "DAS", name);
      const std::string destination = RutaArchivoCliente(client_dir, "", name);
      std::string backup, error;
      bool copied = false;
      // Stops at the first successful copy; backup and error keep whatever the last attempt left
      // in them.
      for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
        copied = ExecuteSysInfoCopy(source, destination, true, false, backup, error);
        if (!copied) std::this_thread::sleep_for(kCopyPause);
      }
      // After three failures the last error becomes the message and result turns false; the cursor
      // still advances, but the loop condition ends the walk.
      if (!copied) {
        LogFile().Write(ltError, "uPlatformAdmin CopiarActualizador Error al copiar " + source + " por " +
                                     destination + " con el error " + error);
        message = error;
        result = false;
      }
      files.MoveNext();
    }
  } catch (const std::exception& e) {
    message = "No fue posible realizar la registración de las aplicaciones: " + group + " (" + e.what() + ")";
    LogFile().WriteException(ltError, message, e);
    result = false;
  }
  return result;
}

bool EjecutarRegistracion(const std::string& group, Recordset& files, const std::string& client_dir,
                          const std::string& hl_number, std::string& message) {
  message.clear();
  if (RefusedForNonAdministrator(hl_number, message)) return false;
  try {
    // The paths are gathered inside their own scope, so the filter guard clears the recordset's
    // filter before the service is called.
    std::string paths;
    {
      FilterReset reset(files);
      files.SetFilter(FilterOfGroup(group));
      if (files.RecordCount() > 0) files.MoveFirst();
      const TFolderResolver resolve = CachedFolderResolver(hl_number);
      for (; !files.Eof(); files.MoveNext()) {
        // Only rows whose REGISTRABLE value upper-cases to "S" are registered; "s" counts and
        // anything else is skipped.
        if (ToUpper(TextOf(files, "REGISTRABLE")) != "S") continue;
        const std::string name = TextOf(files, "NombreArchivo");
        // With no client_dir each file keeps its own resolved folder; otherwise every file is
        // taken from client_dir directly. Each path ends with CRLF, so two files give
        // "p1\r\np2\r\n".
        paths += (client_dir.empty() ? RutaArchivoCliente(resolve(TextOf(files, "DirectorioRaizCliente")),
                                                          TextOf(files, "DirectorioCliente"), name)
                                     : RutaArchivoCliente(client_dir, "", name)) +
                 "\r\n";
      }
    }
    // The service is called only when at least one row is registrable.
    if (!paths.empty()) {
      const std::string failures = TOvSysInfoGateWay::Execute("RegisterApp", paths);
      // The service names every file it could not register; the check goes
      // on as before, but the log says which.
      if (!Trim(failures).empty()) {
        LogFile().Write(ltError, "uPlatformAdmin EjecutarRegistracion " + group + ": " + Trim(failures));
      }
    }
    // The answer is true even when the service reports files it could not register; only an
    // exception makes it false.
    return true;
  } catch (const std::exception& e) {
    message = "No fue posible realizar la registración de las aplicaciones: " + group + " (" + e.what() + ")";
    LogFile().WriteException(ltError, message, e);
    return false;
  }
}

}  // namespace orvex
