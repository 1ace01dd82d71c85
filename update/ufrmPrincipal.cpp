#include "update/ufrmPrincipal.h"

#include <filesystem>
#include <iostream>

#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/text.h"
#include "platform/trusted_file.h"
#include "remoting/local_channel.h"
#include "remoting/local_server.h"
#include "update/uUpdateAdministrator.h"
#include "update/uVentanaTerminal.h"
#include "update/update_error.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLlaveNoEncontrada = "Llave local no encontrada.";
constexpr const char* kErrorAlInicializar = "Error al inicializar el actualizador. ";
constexpr size_t kMaxDescripIni = 64 * 1024;

void Audit(const std::string& text) { LogFile().Write(ltAudit, text); }

std::string Parametro(const std::vector<std::string>& args, size_t position) {
  return position >= 1 && position <= args.size() ? args[position - 1] : std::string();
}

}  // namespace

std::string ValorNombrado(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    std::string_view text = arg;
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    const size_t eq = text.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(text.substr(0, eq), name)) {
      return std::string(text.substr(eq + 1));
    }
  }
  return "";
}

std::string LlaveDescripIni(const std::string& file) {
  const TrustedFileText read = ReadTrustedFile(file, RootOrSelfRule(), kMaxDescripIni);
  if (read.ok()) {
    for (std::string line : Split(read.text, '\n')) {
      line = Trim(line);
      const size_t eq = line.find('=');
      if (eq != std::string::npos && EqualsNoCase(Trim(line.substr(0, eq)), kEntradaLlave)) {
        const std::string value = Trim(line.substr(eq + 1));
        if (!value.empty()) return value;
      }
    }
  }
  throw EUpdate(kLlaveNoEncontrada);
}

void CrearCOM(const std::vector<std::string>& args) {
  TLogScope scope("TfrmPrincipal.CrearCOM");
  Audit("CreateComObject");
  DispatchPtr updater = ClassRegistry::Instance().Create(kUpdateAdministratorClsid);
  Audit("CreateComObject");
  std::string hl = ValorNombrado(args, kEntradaLlave);
  if (hl.empty()) {
    hl = LlaveDescripIni((fs::path(OwnProgramPath()).parent_path() / kDescripIni).string());
  }
  if (hl.empty()) {
    LogFile().Write(ltFail, "VelmoUpdateAdministrator. No se encontro llave");
  } else {
    Audit("VelmoUpdateAdministrator. CrearCOM HLNumber:" + hl);
  }
  const std::string group = Parametro(args, 1);
  const std::string relaunch = ParametrosRelanzamiento(args);
  if (group == kGrupoEjecutableCliente) {
    CallByName(*updater, "ActualizarEjecutable", DISPATCH_METHOD,
               {Variant::String(Parametro(args, 2)), Variant::String(relaunch), Variant::Bool(true),
                Variant::String(hl)});
  } else {
    CallByName(*updater, "ActualizarPlataformaCliente", DISPATCH_METHOD,
               {Variant::String(Parametro(args, 2)), Variant::String(relaunch), Variant::Bool(true),
                Variant::String(group), Variant::String(hl)});
  }
}

int VelmoUpdateAdministratorMain(const std::vector<std::string>& args) {
  const ServerSwitches switches = ParseServerSwitches(args);
  const std::vector<ClassInfo> classes{UpdateAdministratorClassInfo()};
  if (switches.reg_server) {
    RegisterServerClasses(classes, OwnProgramPath());
    return 0;
  }
  if (switches.unreg_server) {
    UnregisterServerClasses(classes);
    return 0;
  }
  Audit("VelmoUpdateAdministrator. PuedoDisparar");
  for (const ClassInfo& info : classes) ClassRegistry::Instance().Add(info);
  TUpdateAdministrator::SetParametrosPrograma(args);
  UsarVentanaTerminal();
  const std::string hl = ValorNombrado(args, kEntradaLlave);
  Audit("VelmoUpdateAdministrator. ParamStr(1) = " + Parametro(args, 1) +
        " .- ParamStr(2) = " + Parametro(args, 2) + " .- ParamStr(3) = " + Parametro(args, 3) +
        " HLNumber=" + (hl.empty() ? std::string("Llave vacia") : hl));
  const std::string first = Parametro(args, 1);
  if (first.empty()) return 0;
  if (!switches.embedding) {
    try {
      CrearCOM(args);
    } catch (const std::exception& e) {
      const std::string message = kErrorAlInicializar + std::string(e.what());
      std::cerr << message << std::endl;
      Ui().ShowMessage(UiKind::kError, message);
      return 1;
    }
    return 0;
  }
  LocalAutomationServer server({"", true});
  if (!server.Start()) return 0;
  server.Run();
  return 0;
}

}  // namespace orvex
