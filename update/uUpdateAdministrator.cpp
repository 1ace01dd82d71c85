#include "update/uUpdateAdministrator.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/uOvWriteToLog.h"
#include "platform/data/recordset_filter.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"
#include "update/file_version.h"
#include "update/folder_walk.h"
#include "update/obsolete_files.h"
#include "update/shortcuts.h"
#include "update/uUnzip.h"
#include "update/uUpdate.h"
#include "update/update_error.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFinLinea = "\r\n";
constexpr const char* kPrefijoFallo = "VelmoUpdateAdministrator: ";
constexpr const char* kSinFuente = "No hay una fuente de actualización disponible.";
constexpr const char* kMenuWebBrowser = "Ov_MenuWebBrowser.MenuWebBrowser";
constexpr const char* kPaqueteSinBorrar = "ADORTL70.BPL";
constexpr const char* kExtensionPaquete = ".BPL";

std::mutex g_hooks_mutex;
TFabricaVentana g_fabrica;
TElegirCarpeta g_elegir_carpeta;
std::vector<std::string> g_parametros;

void Audit(const std::string& text) { LogFile().Write(ltAudit, text); }

// Text of a named value of the current row; Null reads as empty. A missing
// field raises the recordset's error, unless it is `optional`.
std::string Campo(const Recordset& list, std::string_view name, bool optional = false) {
  if (optional && !list.FindField(name)) return "";
  const Variant& value = list.Value(name);
  return value.IsEmptyOrNull() ? "" : value.ToText();
}

int EnteroDe(const Recordset& list, std::string_view name) {
  const Variant& value = list.Value(name);
  return value.IsEmptyOrNull() ? 0 : value.ToInt32();
}

bool EsSi(const std::string& text) { return ToUpper(text) == "S"; }

// The request of the current row of the file list.
TArchivoPedido PedidoDeFila(const Recordset& list, const TFolderResolver& resolve,
                            const std::string& working) {
  TArchivoPedido file;
  file.carpeta_raiz = resolve(Campo(list, "DIRECTORIORAIZCLIENTE"));
  file.directorio_cliente = Campo(list, "DIRECTORIOCLIENTE");
  file.directorio_server = Campo(list, "DIRECTORIOSERVER");
  file.nombre_comp = Campo(list, "NOMBREARCHIVOCOMP");
  file.nombre = Campo(list, "NOMBREARCHIVO");
  file.registrable = EsSi(Campo(list, "REGISTRABLE"));
  file.verificacion = Campo(list, "TipoVerificacionVersion");
  file.es_servicio = EsSi(Campo(list, "EsServicio", true));
  file.nombre_servicio = Campo(list, "NombreServicio", true);
  file.ejecutar = EsSi(Campo(list, "Ejecutar"));
  file.parametros = Campo(list, "ParametrosEjecucion");
  file.working_folder = working;
  file.grupo = Campo(list, "TipoGrupo");
  file.sha256 = Campo(list, "SHA256", true);
  return file;
}

std::string RutaCliente(const TArchivoPedido& file) {
  return RutaArchivoCliente(file.carpeta_raiz, file.directorio_cliente, file.nombre);
}

// The list's minimum date; an empty, null or unreadable one is none (0).
double MinimaFecha(const Recordset& list) {
  try {
    return MinimaFechaDeFila(list);
  } catch (const std::exception&) {
    return 0;
  }
}

// Whether the installed copy of the current row is current.
bool FilaCorriente(const Recordset& list, const std::string& path) {
  return VersionArchivoCorriente(Campo(list, "TipoGrupo"), path,
                                 Campo(list, "TipoVerificacionVersion"),
                                 Campo(list, "MinimaVersionSoportada"), MinimaFecha(list));
}

bool EsPaquete(const std::string& name) {
  return ToUpper(fs::path(name).extension().string()) == kExtensionPaquete;
}

std::string VersionPropia() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : ReadFileVersion(self);
}

void RegistrarListaArchivos(const std::vector<std::string>& paths) {
  TLogScope scope("TUpdateAdministrator.RegistrarListaArchivos");
  if (paths.empty()) return;
  std::string text;
  for (const std::string& path : paths) text += path + kFinLinea;
  Audit("TUpdateAdministrator.RegistrarListaArchivos. Lista de archivos: " + text);
  try {
    TOvSysInfoGateWay::Execute("RegisterApp", text);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TUpdateAdministrator.RegistrarListaArchivos", e);
    throw EUpdate(e.what());
  }
}

void EjecutarArchivos(const std::vector<TArchivoEjecutable>& files) {
  for (const TArchivoEjecutable& file : files) {
    if (ToUpper(Trim(file.nombre)).find("VELMOUPDATEADMINISTRATOR") != std::string::npos) continue;
    ShellOpen(CombinarRuta(file.carpeta, file.nombre), file.parametros, file.carpeta);
  }
}

void BorrarObsoletos(const std::string& hl, const std::string& version) {
  Audit("TUpdateAdministrator.DoDeleteObsoleteFiles");
  try {
    DoDeleteObsoleteFiles(hl, version);
    Audit("TUpdateAdministrator.DoDeleteObsoleteFiles OK");
  } catch (const std::exception& e) {
    LogFile().Write(
        ltFail,
        std::string("Error borrando archivos en TUpdateAdministrator.DoDeleteObsoleteFiles: ") +
            e.what());
  }
}

void ConvertirAccesos(const std::string& hl, const std::string& version) {
  Audit("TUpdateAdministrator.DoConvertAllShortcuts");
  try {
    DoConvertAllShortcuts(hl, version);
    Audit("TUpdateAdministrator.DoConvertAllShortcuts terminó ok");
  } catch (const std::exception& e) {
    LogFile().Write(
        ltFail,
        std::string(
            "Error convirtiendo shortcuts, en TUpdateAdministrator.DoConvertAllShortcuts: ") +
            e.what());
  }
}

TFabricaVentana Fabrica() {
  std::lock_guard lock(g_hooks_mutex);
  if (g_fabrica) return g_fabrica;
  return
      [](const std::string& hl) { return std::make_unique<TVentanaProgreso>(EsUpdateExpress(hl)); };
}

std::string PrimerParametro() {
  std::lock_guard lock(g_hooks_mutex);
  return g_parametros.empty() ? std::string() : g_parametros.front();
}

// Releases, when it goes, the window that MostrarProgreso made for the call.
class VentanaDeLaLlamada {
 public:
  VentanaDeLaLlamada(std::unique_ptr<TVentanaProgreso>& slot, bool created)
      : slot_(slot), created_(created) {}
  ~VentanaDeLaLlamada() {
    if (created_) slot_.reset();
  }
  VentanaDeLaLlamada(const VentanaDeLaLlamada&) = delete;
  VentanaDeLaLlamada& operator=(const VentanaDeLaLlamada&) = delete;

 private:
  std::unique_ptr<TVentanaProgreso>& slot_;
  bool created_;
};

void FallaSiHayErrores(const std::string& errores, bool& value) {
  if (errores.empty()) return;
  LogFile().Write(ltFail, kPrefijoFallo + errores);
  value = false;
}

}  // namespace

std::string FiltroGrupo(const std::string& tipo_grupo, bool express) {
  if (express) return "";
  if (!EqualsNoCase(tipo_grupo, kGrupoUpdateManual))
    return "TipoGrupo = " + QuotedCriterionText(tipo_grupo);
  std::vector<std::string> parts;
  for (const char* group :
       {kGrupoPlataformaCliente, kGrupoPlataformaComunCliente, kGrupoPlataformaComunCompartido}) {
    parts.push_back("(NumeroModulo = 0 and TipoGrupo = " + QuotedCriterionText(group));
  }
  return Join(parts, ") OR ") + ")";
}

int ModuloDeTexto(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i != text.size() || i - digits > 9) return -1;
  return std::atoi(text.c_str() + start);
}

std::string LineaError(const std::string& group, const std::string& path,
                       const std::string& message) {
  return std::string(EsGrupoPlataforma(group) ? " PLAT:" : " EJE:") + path + " (" + message + ")" +
         kFinLinea;
}

std::string ParametrosRelanzamiento(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 2; i < args.size(); ++i) text += " \"" + args[i] + "\"";
  return text;
}

TUnpacker DescompresorZip() {
  return [](const std::string& folder, const std::string& archive) {
    Unzip unzip;
    std::string error;
    if (unzip.Extract(folder, archive, error)) return std::string();
    return error.empty() ? UnzipErrorText(UnzipFailureKind::kOtherError) : error;
  };
}

void TUpdateAdministrator::SetFabricaVentana(TFabricaVentana factory) {
  std::lock_guard lock(g_hooks_mutex);
  g_fabrica = std::move(factory);
}

void TUpdateAdministrator::SetElegirCarpeta(TElegirCarpeta choose) {
  std::lock_guard lock(g_hooks_mutex);
  g_elegir_carpeta = std::move(choose);
}

void TUpdateAdministrator::SetParametrosPrograma(std::vector<std::string> args) {
  std::lock_guard lock(g_hooks_mutex);
  g_parametros = std::move(args);
}

TUpdateAdministrator::TUpdateAdministrator() = default;

bool TUpdateAdministrator::MostrarProgreso(const std::string& hl) {
  if (ventana_) return false;
  ventana_ = Fabrica()(hl);
  return true;
}

void TUpdateAdministrator::ProcesarArchivosObtenidos(const TdmConexion& connection,
                                                     const std::string& hl) {
  RegistrarListaArchivos(connection.RutasRegistrables());
  EjecutarArchivos(connection.Ejecutables());
  AgregarExpOption(hl, kMenuWebBrowser);
  const std::string version = VersionPropia();
  BorrarObsoletos(hl, version);
  ConvertirAccesos(hl, version);
}

void TUpdateAdministrator::FinalizarVentana(int count) {
  if (!EqualsNoCase(PrimerParametro(), kGrupoUpdateManual)) {
    ventana_->Finalizar();
    return;
  }
  ventana_->MostrarFinal(ReplaceAll("Archivos actualizados: %d", "%d", std::to_string(count)));
}

// After a package was replaced, the client programs built against it are
// deleted, so that their next update fetches them again.
void TUpdateAdministrator::BorrarEjecutablesCompilados(Recordset& list, const std::string& hl) {
  list.SetFilter("TipoGrupo = " + QuotedCriterionText(kGrupoEjecutableCliente) +
                 " OR TipoGrupo = " + QuotedCriterionText(kGrupoAdministrador));
  if (list.RecordCount() == 0) return;
  for (list.MoveFirst(); !list.Eof(); list.MoveNext()) {
    try {
      const std::string name = Campo(list, "NOMBREARCHIVO");
      if (name == kPaqueteSinBorrar) continue;
      const std::string path =
          RutaArchivoCliente(ObtenerCarpeta(hl, Campo(list, "DIRECTORIORAIZCLIENTE")),
                             Campo(list, "DIRECTORIOCLIENTE"), name);
      if (unlink(path.c_str()) == 0) Audit("Archivo borrado: " + name);
    } catch (const std::exception&) {
      // One entry that cannot be read or deleted does not stop the others.
    }
  }
}

// Fetches every file of `list` (as filtered) that is not current, moving the
// progress bar row by row; a file that fails adds its line to `errores` and
// the others go on. Only an installed file counts, and only an installed
// package makes the programs built on it stale.
TUpdateAdministrator::Obtenidos TUpdateAdministrator::ObtenerArchivos(
    Recordset& list, TdmConexion& connection, const std::string& hl, const std::string& working,
    bool atender_cancelacion, std::string& errores) {
  Obtenidos fetched;
  ventana_->MaximoBarra(static_cast<int>(list.RecordCount()));
  const TFolderResolver resolve = CachedFolderResolver(hl);
  while (!list.Eof()) {
    ventana_->AvanzarBarra();
    ventana_->ProcessMessages();
    if (atender_cancelacion && ventana_->CancelRequested()) {
      fetched.cancelled = true;
      break;
    }
    const TArchivoPedido file = PedidoDeFila(list, resolve, working);
    const std::string path = RutaCliente(file);
    if (!FilaCorriente(list, path)) {
      try {
        if (connection.ObtenerArchivo(file)) {
          if (EsPaquete(file.nombre)) fetched.paquete = true;
          ++fetched.count;
          Audit("Archivo actualizado: " + path);
        }
      } catch (const EUpdateCancelled&) {
        fetched.cancelled = true;
        break;
      } catch (const std::exception& e) {
        errores += LineaError(file.grupo, path, e.what());
      }
    }
    list.MoveNext();
  }
  return fetched;
}

bool TUpdateAdministrator::ActualizarPlataformaClienteEx(
    const std::string& ejecutable_invocado, const std::string& parametros,
    const TFuenteActualizacion& source, bool reintentar, const std::string& tipo_grupo,
    std::string& errores, const std::string& hl) {
  Audit("TUpdateAdministrator.ActualizarPlataformaClienteEx");
  cancelada_ = false;
  errores.clear();
  VentanaDeLaLlamada window(ventana_, MostrarProgreso(hl));
  const bool express = ventana_->ModoExpress() && tipo_grupo != kGrupoActualizador;
  Recordset list = ArchivosActualizar(hl);
  const std::string working = ObtenerWorkingDir(hl);
  std::string filter = FiltroGrupo(tipo_grupo, express);
  if (!express && tipo_grupo == kGrupoPlataformaModulo && !Trim(ejecutable_invocado).empty()) {
    const int module = ModuloDeTexto(ejecutable_invocado);
    if (module != -1) filter += " AND NumeroModulo = " + std::to_string(module);
  }
  list.SetFilter(filter);
  ventana_->MostrarBarra(list.RecordCount() > 1);
  if (list.RecordCount() > 0) list.MoveFirst();
  bool value = true;

  TdmConexion connection(source, ventana_.get(), DescompresorZip());
  const Obtenidos fetched =
      ObtenerArchivos(list, connection, hl, working, /*atender_cancelacion=*/true, errores);
  ProcesarArchivosObtenidos(connection, hl);
  if (reintentar) carpeta_relanzamiento_ = connection.UltimaCarpetaCliente();
  FinalizarVentana(fetched.count);
  // A cancelled update is no success, whatever was installed before it.
  cancelada_ = fetched.cancelled;
  if (fetched.cancelled) errores += std::string(kCanceladaPorUsuario) + kFinLinea;
  FallaSiHayErrores(errores, value);
  if (fetched.paquete && !express) BorrarEjecutablesCompilados(list, hl);
  return value;
}

bool TUpdateAdministrator::ActualizarEjecutableEx(const std::string& ejecutable,
                                                  const std::string& parametros,
                                                  const TFuenteActualizacion& source,
                                                  bool reintentar, std::string& errores,
                                                  const std::string& hl) {
  Audit("TUpdateAdministrator.ActualizarEjecutableEx");
  cancelada_ = false;
  VentanaDeLaLlamada window(ventana_, MostrarProgreso(hl));
  Recordset list = ArchivosActualizar(hl);
  const std::string working = ObtenerWorkingDir(hl);
  bool value = true;
  if (!EsUpdateExpress(hl)) list.SetFilter("NOMBREARCHIVO = " + QuotedCriterionText(ejecutable));
  if (list.RecordCount() > 0) list.MoveFirst();

  TdmConexion connection(source, ventana_.get(), DescompresorZip());
  ventana_->ProcessMessages();
  const TArchivoPedido file = PedidoDeFila(list, CachedFolderResolver(hl), working);
  const std::string path = RutaCliente(file);
  try {
    connection.ObtenerArchivo(file);
    ProcesarArchivosObtenidos(connection, hl);
    if (reintentar) carpeta_relanzamiento_ = connection.UltimaCarpetaCliente();
    ventana_->Finalizar();
    Audit("Archivo actualizado: " + path);
  } catch (const EUpdateCancelled&) {
    cancelada_ = true;
    errores += std::string(kCanceladaPorUsuario) + kFinLinea;
    FallaSiHayErrores(errores, value);
  } catch (const std::exception& e) {
    errores += LineaError(file.grupo, path, e.what());
    FallaSiHayErrores(errores, value);
  }
  return value;
}

bool TUpdateAdministrator::ActualizarModulos(const std::string& parametros,
                                             const TFuenteActualizacion& source,
                                             const Recordset* modulos, std::string& errores,
                                             const std::string& hl) {
  Audit("TUpdateAdministrator.ActualizarModulos");
  cancelada_ = false;
  bool value = true;
  VentanaDeLaLlamada window(ventana_, MostrarProgreso(hl));
  Recordset list = ArchivosActualizar(hl);
  const std::string working = ObtenerWorkingDir(hl);
  std::vector<std::string> parts;
  if (modulos != nullptr && modulos->RecordCount() > 0) {
    const size_t field = modulos->FieldIndex("NumeroModulo");
    for (size_t row = 0; row < modulos->RecordCount(); ++row) {
      parts.push_back("NumeroModulo = " +
                      std::to_string(modulos->VisibleRow(row)[field].ToInt32()));
    }
  }
  if (parts.empty()) return value;

  list.SetFilter(Join(parts, " OR "));
  ventana_->MostrarBarra(list.RecordCount() > 1);
  if (list.RecordCount() > 0) list.MoveFirst();
  TdmConexion connection(source, ventana_.get(), DescompresorZip());
  const Obtenidos fetched =
      ObtenerArchivos(list, connection, hl, working, /*atender_cancelacion=*/false, errores);
  ProcesarArchivosObtenidos(connection, hl);
  FinalizarVentana(fetched.count);
  cancelada_ = fetched.cancelled;
  if (fetched.cancelled) errores += std::string(kCanceladaPorUsuario) + kFinLinea;
  FallaSiHayErrores(errores, value);
  return value;
}

namespace {

// The client folder, opened to delete below it; none when it does not
// exist (nothing of it to delete). Other errors raise.
std::optional<UniqueFd> CarpetaCliente(const std::string& client) {
  try {
    return OpenFolder(client);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
}

// Deletes the client copy `name` of a list row; true when it is gone or was
// never there. The list comes from the server, so a name that could lead out
// of the client folder is refused and logged, never followed.
bool BorrarArchivoCliente(int folder, const std::string& name) {
  std::string why;
  switch (DeleteFileBeneath(folder, name, why)) {
    case ConfinedDelete::kDeleted:
    case ConfinedDelete::kMissing:
      return true;
    case ConfinedDelete::kRefused:
      LogFile().Write(ltFail, "TUpdateAdministrator.EliminarArchivosVelmo. No se borra \"" + name +
                                  "\": " + why +
                                  "; solo se borra dentro de la carpeta cliente (UPA001)");
      return false;
    case ConfinedDelete::kFailed:
      break;
  }
  return false;
}

}  // namespace

bool TUpdateAdministrator::EliminarArchivosVelmo(int modulo, const std::string& hl) {
  static const std::pair<int, const char*> kFiltros[] = {
      {maTodos, "NumeroModulo <> 0"},          {maSueldos, "NumeroModulo = 8"},
      {maControlPersonal, "NumeroModulo = 9"}, {maGlobal, "NumeroModulo = 11"},
      {maAdministrador, "NumeroModulo = 12"},
  };
  std::string filter;
  for (const auto& [value, text] : kFiltros) {
    if (value == modulo) filter = text;
  }
  if (filter.empty()) return false;
  bool value = true;
  try {
    std::string client = ObtenerCarpeta(hl, "OVAPLICATIONCLIENTFOLDER");
    std::string working = ObtenerCarpeta(hl, "WORKINGDIR");
    // Without a client folder the names would be taken from the root of
    // the file system, or from wherever the program runs.
    if (client.empty() || client.front() != '/') {
      throw EUpdate("La instalación " + hl + " no tiene una carpeta cliente válida (\"" + client +
                    "\").");
    }
    if (client.back() != '/') client += '/';
    if (working.empty() || working.back() != '/') working += '/';
    std::error_code ec;
    if (!fs::exists(working + kFilesListCache, ec) && !fs::exists(working + kFilesList, ec)) {
      LogFile().Write(ltError,
                      "TUpdateAdministrator.EliminarArchivosVelmo. No se encuentra el archivo " +
                          working + kFilesListCache + " ni el archivo " + working + kFilesList);
    }
    Recordset list = ArchivosActualizarEn(working);
    list.SetFilter(filter);
    std::optional<UniqueFd> folder = CarpetaCliente(client);
    std::string failed;
    if (folder && list.RecordCount() > 0) {
      for (list.MoveFirst(); !list.Eof(); list.MoveNext()) {
        const std::string name = Campo(list, "NOMBREARCHIVO");
        if (!BorrarArchivoCliente(folder->get(), name)) {
          value = false;
          failed += client + name + kFinLinea;
        }
      }
    }
    if (!failed.empty()) Fabrica()(hl)->MostrarResultado(failed);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TUpdateAdministrator.EliminarArchivosVelmo", e);
    value = false;
  }
  return value;
}

TFuenteActualizacion TUpdateAdministrator::ElegirFuente(const std::string& hl, bool express) {
  std::optional<Recordset> sources = FuentesActualizacion(hl);
  if (sources) {
    if (express) sources->SetFilter("TipoConexionActualizacion = 'RED'");
    if (sources->RecordCount() > 0) {
      sources->MoveFirst();
      return {Campo(*sources, "TipoConexionActualizacion"),
              Campo(*sources, "DireccionActualizacion"), Campo(*sources, "UsuarioFTP_HTTP"),
              Campo(*sources, "ClaveFTP_HTTP"), EnteroDe(*sources, "Puerto")};
    }
  }
  // No source serves (in express mode only network folders do): the user
  // names a folder, as on the wizard's folder page.
  TElegirCarpeta choose;
  {
    std::lock_guard lock(g_hooks_mutex);
    choose = g_elegir_carpeta;
  }
  while (choose) {
    std::optional<std::string> folder = choose();
    if (!folder) break;
    std::error_code ec;
    if (fs::is_directory(*folder, ec)) return {"RED", *folder, "", "", 0};
  }
  throw EUpdateNoSource(kSinFuente);
}

bool TUpdateAdministrator::ActualizarEjecutable(const std::string& ejecutable,
                                                const std::string& parametros, bool reintentar,
                                                const std::string& hl) {
  Audit("TUpdateAdministrator.ActualizarEjecutable");
  bool value = true;
  try {
    const TFuenteActualizacion source = ElegirFuente(hl, EsUpdateExpress(hl));
    std::string errores;
    VentanaDeLaLlamada window(ventana_, MostrarProgreso(hl));
    cancelada_ = false;
    const bool ok = ActualizarEjecutableEx(ejecutable, parametros, source, reintentar, errores, hl);
    if (!ok) ventana_->MostrarResultado(errores);
    if (cancelada_) value = false;
    if (reintentar && !cancelada_ && !carpeta_relanzamiento_.empty() && !Trim(ejecutable).empty()) {
      ShellOpen(CombinarRuta(carpeta_relanzamiento_, ejecutable), parametros,
                carpeta_relanzamiento_);
    }
  } catch (const std::exception& e) {
    LogFile().Write(ltFail, kPrefijoFallo + std::string(e.what()));
    value = false;
  }
  return value;
}

bool TUpdateAdministrator::ActualizarPlataformaCliente(const std::string& ejecutable_invocador,
                                                       const std::string& parametros,
                                                       bool reintentar,
                                                       const std::string& tipo_grupo,
                                                       const std::string& hl) {
  Audit("TUpdateAdministrator.ActualizarPlataformaCliente");
  bool value = true;
  try {
    const bool express = EsUpdateExpress(hl) && tipo_grupo != kGrupoActualizador;
    const TFuenteActualizacion source = ElegirFuente(hl, express);
    std::string errores;
    VentanaDeLaLlamada window(ventana_, MostrarProgreso(hl));
    if (!ActualizarPlataformaClienteEx(ejecutable_invocador, parametros, source, reintentar,
                                       tipo_grupo, errores, hl)) {
      ventana_->MostrarResultado(errores);
      if (cancelada_) value = false;
    }
  } catch (const std::exception& e) {
    LogFile().Write(ltFail, kPrefijoFallo + std::string(e.what()));
    value = false;
  }
  // The platform services are resumed on every path.
  try {
    TOvSysInfoGateWay::ReleaseServices();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TUpdateAdministrator.ActualizarPlataformaCliente", e);
  }
  return value;
}

// ---------------------------------------------------------------- automation

namespace {

std::string Texto(std::vector<Variant>& args, size_t i) {
  return Argument(args, i).Deref().ToText();
}
bool Booleano(std::vector<Variant>& args, size_t i) { return Argument(args, i).Deref().ToBool(); }
int Entero(std::vector<Variant>& args, size_t i) { return Argument(args, i).Deref().ToInt32(); }

TFuenteActualizacion FuenteDe(std::vector<Variant>& args, size_t first) {
  return {Texto(args, first), Texto(args, first + 1), Texto(args, first + 2),
          Texto(args, first + 3), Entero(args, first + 4)};
}

// The recordset a `Modulos` variant holds, or null.
const Recordset* RecordsetDe(const Variant& value) {
  if (value.IsEmptyOrNull()) return nullptr;
  try {
    return dynamic_cast<const Recordset*>(value.ToDispatch().get());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const MemberTable& TUpdateAdministrator::Members() const {
  using T = TUpdateAdministrator;
  static const MemberTable table{
      Method<T>("ActualizarPlataformaCliente", 1,
                [](T& self, std::vector<Variant>& args) {
                  return Variant::Bool(self.ActualizarPlataformaCliente(
                      Texto(args, 0), Texto(args, 1), Booleano(args, 2), Texto(args, 3),
                      Texto(args, 4)));
                }),
      Method<T>("ActualizarEjecutable", 2,
                [](T& self, std::vector<Variant>& args) {
                  return Variant::Bool(self.ActualizarEjecutable(
                      Texto(args, 0), Texto(args, 1), Booleano(args, 2), Texto(args, 3)));
                }),
      Method<T>("ActualizarPlataformaClienteEx", 3,
                [](T& self, std::vector<Variant>& args) {
                  std::string errores = Texto(args, 9);
                  bool value = self.ActualizarPlataformaClienteEx(
                      Texto(args, 0), Texto(args, 1), FuenteDe(args, 2), Booleano(args, 7),
                      Texto(args, 8), errores, Texto(args, 10));
                  Argument(args, 9).DerefMutable() = Variant::String(errores);
                  return Variant::Bool(value);
                }),
      Method<T>("ActualizarEjecutableEx", 4,
                [](T& self, std::vector<Variant>& args) {
                  std::string errores = Texto(args, 8);
                  bool value =
                      self.ActualizarEjecutableEx(Texto(args, 0), Texto(args, 1), FuenteDe(args, 2),
                                                  Booleano(args, 7), errores, Texto(args, 9));
                  Argument(args, 8).DerefMutable() = Variant::String(errores);
                  return Variant::Bool(value);
                }),
      Method<T>("ActualizarModulos", 5,
                [](T& self, std::vector<Variant>& args) {
                  std::string errores = Texto(args, 7);
                  const Variant& modulos = Argument(args, 6).Deref();
                  bool value =
                      self.ActualizarModulos(Texto(args, 0), FuenteDe(args, 1),
                                             RecordsetDe(modulos), errores, Texto(args, 8));
                  Argument(args, 7).DerefMutable() = Variant::String(errores);
                  return Variant::Bool(value);
                }),
      Method<T>("EliminarArchivosVelmo", 6,
                [](T& self, std::vector<Variant>& args) {
                  return Variant::Bool(self.EliminarArchivosVelmo(Entero(args, 0), Texto(args, 1)));
                }),
  };
  return table;
}

ClassInfo UpdateAdministratorClassInfo() {
  return {kUpdateAdministratorClass,
          kUpdateAdministratorClsid,
          kUpdateAdministratorDescription,
          false,
          "",
          [] { return std::make_shared<TUpdateAdministrator>(); }};
}

}  // namespace orvex
