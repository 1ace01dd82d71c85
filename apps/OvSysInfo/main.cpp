// OvSysInfo: the system-information service "OvSysInfoService". Without a
// switch it runs the service in the foreground (as systemd starts it); the
// switches install and remove the service and encipher secrets.
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/service/OvSysInfoService.h"
#include "sysinfo/service/remote_dictionary.h"
#include "sysinfo/service/secret_store.h"
#include "sysinfo/service/service_install.h"

namespace {

constexpr const char* kUsage =
    "Uso: OvSysInfo [/install [/silent] | /uninstall [/silent] | /cipher LLAVE [TEXTO] | /?]\n"
    "\n"
    "Servicio de Información del Sistema de Orvex (OvSysInfoService).\n"
    "\n"
    "Sin opciones ejecuta el servicio en primer plano, como lo inicia systemd.\n"
    "Mientras se ejecuta atiende estas señales:\n"
    "  SIGTERM, SIGINT   detiene el servicio\n"
    "  SIGUSR1           pausa el servicio (cierra el puerto)\n"
    "  SIGUSR2           continúa el servicio (abre de nuevo el puerto)\n"
    "\n"
    "Opciones (sin distinguir mayúsculas; \"-\" sirve en lugar de \"/\"):\n"
    "  /install [/silent]     instala el servicio: escribe su unidad de systemd y la habilita\n"
    "  /uninstall [/silent]   desinstala el servicio: lo deshabilita y quita su unidad\n"
    "  /cipher LLAVE [TEXTO]  muestra en hexadecimal el texto cifrado que se guarda para la\n"
    "                         instalación LLAVE; sin TEXTO lo lee de la entrada estándar\n"
    "                         (así no queda a la vista en la lista de procesos)\n"
    "  /?                     muestra esta ayuda\n";

// "install" for "/install", "-INSTALL"...; empty for an argument that is not
// a switch.
std::string SwitchName(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return "";
  return orvex::ToLower(arg.substr(1));
}

int Fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

int Cipher(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Fail(std::string("Uso: OvSysInfo /cipher LLAVE [TEXTO]"));
  std::string text;
  if (args.size() == 2) {
    text = args[1];
  } else {
    std::getline(std::cin, text);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  try {
    std::cout << orvex::CipherForInstallation(args[0], text) << "\n";
    return 0;
  } catch (const std::exception& e) {
    return Fail(std::string("Error al cifrar el texto: ") + e.what());
  }
}

int InstallOrUninstall(bool install, bool silent) {
  const std::string service = orvex::kOvSysInfoServiceName;
  try {
    if (install) {
      orvex::InstallOvSysInfoService(orvex::ProgramPath());
    } else {
      orvex::UninstallOvSysInfoService();
    }
  } catch (const std::exception& e) {
    return Fail("Error al " + std::string(install ? "instalar" : "desinstalar") + " el servicio " +
                service + ": " + e.what());
  }
  if (!silent) {
    std::cout << "El servicio " << service << " se "
              << (install ? "instaló" : "desinstaló") << " correctamente.\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orvex::InstallRemoteDictionaryFetcher();
  if (args.empty()) return orvex::RunOvSysInfoServiceInForeground();

  const std::string first = SwitchName(args[0]);
  if (first == "?" || first == "h" || first == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (first == "cipher") return Cipher({args.begin() + 1, args.end()});

  std::set<std::string> switches;
  for (const std::string& arg : args) {
    const std::string name = SwitchName(arg);
    if (name != "install" && name != "uninstall" && name != "silent") {
      std::cerr << "Opción no reconocida: " << arg << "\n\n" << kUsage;
      return 1;
    }
    switches.insert(name);
  }
  const bool install = switches.count("install") > 0;
  if (install == (switches.count("uninstall") > 0)) {
    std::cerr << "Indique /install o /uninstall.\n\n" << kUsage;
    return 1;
  }
  return InstallOrUninstall(install, switches.count("silent") > 0);
}
