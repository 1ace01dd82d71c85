// TUpdateAdministrator: the update administrator's automation object
// ("VelmoUpdateAdministrator.UpdateAdministrator", interface
// IUpdateAdministrator). Its silent methods walk an installation's file list,
// fetch every out-of-date file from the source they are given (TdmConexion),
// install it through the system-information service, then register, start,
// delete obsolete files and convert shortcuts; each failed file becomes one
// line of `Errores`. The interactive methods choose the source themselves
// and run the silent form with a progress window.
//
// Failures: a failed file is contained (its line in `Errores`, the result
// false); opening the list, reaching the source, the version check before
// the per-file guard and the registration through the service raise (the
// automation call fails with the message). The interactive methods catch
// everything, log it and answer false. A cancelled update answers false with
// kCanceladaPorUsuario in `Errores`.
//
// Thread rule: the program's main thread (the apartment of the automation
// class); one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/data/recordset.h"
#include "update/udmConexion.h"
#include "update/update_views.h"

namespace orvex {

inline constexpr const char* kUpdateAdministratorClsid = "{5F8DAE19-73A5-4C85-A1AE-3202B609C087}";
inline constexpr const char* kIUpdateAdministratorIid = "{4F2E9F82-9A38-4DC2-9011-58757557627E}";
inline constexpr const char* kUpdateAdministratorDescription = "UpdateAdministrator Object";

// The pseudo-group of a manual update of every platform file.
inline constexpr const char* kGrupoUpdateManual = "UpdateManual";
inline constexpr const char* kGrupoPlataformaModulo = "PlataformaModulo";
inline constexpr const char* kGrupoEjecutableCliente = "EjecutableCliente";
inline constexpr const char* kGrupoAdministrador = "Administrador";

// The line `Errores` gets when the user cancelled the update.
inline constexpr const char* kCanceladaPorUsuario =
    "La actualización fue cancelada por el usuario.";

enum ModuloArchivo {
  maTodos = 1,
  maSueldos = 2,
  maControlPersonal = 3,
  maGlobal = 4,
  maAdministrador = 5,
};

// The window a silent call shows its progress in: the wizard's copy page
// (the copy view), its progress bar, its express check box, its Cancel and
// its finish steps. This base shows nothing and is never cancelled.
class TVentanaProgreso : public TCopyView {
 public:
  explicit TVentanaProgreso(bool express = false) : express_(express) {}
  // The check box "Actualización completa (recomendada sólo para red local)".
  bool ModoExpress() const { return express_; }
  virtual void MostrarBarra(bool visible) {}
  virtual void MaximoBarra(int maximum) {}
  virtual void AvanzarBarra() {}
  // The wizard's finish operation.
  virtual void Finalizar() {}
  // The finish page of a manual update, with "Archivos actualizados: %d" filled.
  virtual void MostrarFinal(const std::string& label) {}
  // The result window (the failed files), shown modally.
  virtual void MostrarResultado(const std::string& errores) {}

 private:
  bool express_;
};

// Makes the progress window of a call for an installation.
using TFabricaVentana = std::function<std::unique_ptr<TVentanaProgreso>(const std::string& hl)>;
// Asks the user for an update folder when no source serves ("RED" sources
// only in express mode); nullopt when the user gives none.
using TElegirCarpeta = std::function<std::optional<std::string>()>;

// The filter of a silent group update (before its module condition).
std::string FiltroGrupo(const std::string& tipo_grupo, bool express);
// `text` as a module number: leading blanks skipped, then an optional sign
// and digits to the end; anything else (a trailing blank too) gives -1.
int ModuloDeTexto(const std::string& text);
// One line of `Errores`: " PLAT:" or " EJE:" by `group`, the path, " (",
// the message, ")" and CR LF.
std::string LineaError(const std::string& group, const std::string& path,
                       const std::string& message);
// The relaunch parameters of the command-line arguments from the third on:
// each as a blank and the argument between double quotes.
std::string ParametrosRelanzamiento(const std::vector<std::string>& args);
// The unpacker of the update: the zip archive's members into its folder.
TUnpacker DescompresorZip();

class TUpdateAdministrator : public AutomationObject {
 public:
  TUpdateAdministrator();
  std::string ClassName() const override { return "TUpdateAdministrator"; }

  // The interactive methods.
  bool ActualizarPlataformaCliente(const std::string& ejecutable_invocador,
                                   const std::string& parametros, bool reintentar,
                                   const std::string& tipo_grupo, const std::string& hl);
  bool ActualizarEjecutable(const std::string& ejecutable, const std::string& parametros,
                            bool reintentar, const std::string& hl);
  // The silent methods.
  bool ActualizarPlataformaClienteEx(const std::string& ejecutable_invocado,
                                     const std::string& parametros,
                                     const TFuenteActualizacion& source, bool reintentar,
                                     const std::string& tipo_grupo, std::string& errores,
                                     const std::string& hl);
  bool ActualizarEjecutableEx(const std::string& ejecutable, const std::string& parametros,
                              const TFuenteActualizacion& source, bool reintentar,
                              std::string& errores, const std::string& hl);
  // `modulos`: the recordset of the chosen modules (field "NumeroModulo"), or null.
  bool ActualizarModulos(const std::string& parametros, const TFuenteActualizacion& source,
                         const Recordset* modulos, std::string& errores, const std::string& hl);
  // Deletes the client copies of a module family's files. Only below the
  // client folder: a list name that is absolute, climbs with ".." or passes
  // through a link is refused and logged, and the answer is false.
  bool EliminarArchivosVelmo(int modulo, const std::string& hl);

  // The client folder of the last silent install, kept when asked to relaunch.
  const std::string& CarpetaRelanzamiento() const { return carpeta_relanzamiento_; }

  // The process's ways to show progress and ask for a folder; the defaults
  // show nothing and ask no one.
  static void SetFabricaVentana(TFabricaVentana factory);
  static void SetElegirCarpeta(TElegirCarpeta choose);
  // The program's command line (parameters 1 and on), read by the finish step.
  static void SetParametrosPrograma(std::vector<std::string> args);

 protected:
  const MemberTable& Members() const override;

 private:
  bool MostrarProgreso(const std::string& hl);
  TFuenteActualizacion ElegirFuente(const std::string& hl, bool express);
  void ProcesarArchivosObtenidos(const TdmConexion& connection, const std::string& hl);
  void FinalizarVentana(int count);
  void BorrarEjecutablesCompilados(Recordset& list, const std::string& hl);
  struct Obtenidos {
    int count = 0;         // files installed
    bool paquete = false;  // a package among them
    bool cancelled = false;
  };
  Obtenidos ObtenerArchivos(Recordset& list, TdmConexion& connection, const std::string& hl,
                            const std::string& working, bool atender_cancelacion, std::string& errores);

  std::string carpeta_relanzamiento_;
  // Whether the last silent call was cancelled by the user.
  bool cancelada_ = false;
  std::unique_ptr<TVentanaProgreso> ventana_;
};

// The class as the program registers and serves it.
ClassInfo UpdateAdministratorClassInfo();

}  // namespace orvex
