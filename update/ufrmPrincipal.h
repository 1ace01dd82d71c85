// The program entry of VelmoUpdateAdministrator: "/regserver" and
// "/unregserver" write or remove its automation class; "-EMBEDDING" serves
// the class over the local channel until the last object goes; a group on
// the command line (parameter 1; parameter 2 the caller's program;
// parameters 3 and on its relaunch parameters; "HLNumber=" names the
// installation) runs the interactive update of that group and ends; no
// parameter does nothing.
//
// Failures: an error of a command-line run is shown (and logged) with the
// prefix "Error al inicializar el actualizador. " and the program answers 1.
// Thread rule: the program's main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// The installation description file beside the program.
inline constexpr const char* kDescripIni = "DESCRIP.INI";
// The entry of it that names the installation (in any section).
inline constexpr const char* kEntradaLlave = "HLNumber";

// The value of the parameter "name=value" (one leading "/" removed, the
// name compared without regard to case); empty when there is none.
std::string ValorNombrado(const std::vector<std::string>& args, std::string_view name);

// The installation named by `file` (DESCRIP.INI): the value of its first
// "HLNumber=" line. Throws EUpdate "Llave local no encontrada." when the
// file is missing, not believed, or names none.
std::string LlaveDescripIni(const std::string& file);

// TfrmPrincipal.CrearCOM: creates the automation class by its class
// identifier and runs the update the command line names.
void CrearCOM(const std::vector<std::string>& args);

// The whole program; `args` without the program's own name.
int VelmoUpdateAdministratorMain(const std::vector<std::string>& args);

}  // namespace orvex
