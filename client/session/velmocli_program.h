// The program entry of VelmoCli, the per-user session server.
//
// Command line (parameters without the program's own name):
//   "/regserver" or "-regserver" (any position, any case): register the type
//     library and the classes, then end; "/unregserver": remove them.
//   "-EMBEDDING" / "-AUTOMATION": started to serve a module program; the
//     program ends with its last object.
//   "-REG" first: register, show "VelmoCli.Exe se registró correctamente"
//     unless the second parameter is "-S", and end.
//   "ACTUALIZACION" first: the platform check of the first key at start.
//   anything else: a normal start, which lasts until the program is told to
//     end (SIGTERM or SIGINT here, "Salir" in the tray).
//
// One VelmoCli runs per user and login session: a second start for the same
// user writes an error entry and ends. Every start registers the classes
// and the type library for the user (a refused write is ignored unless
// "/regserver" asked for it).
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/automation/class_registry.h"

namespace orvex {

// Every class the program serves and registers: VelmoCli's own and the
// outside components it stands in for (the message box, the lookup client
// manager).
std::vector<ClassInfo> VelmoCliProgramClasses();

// The interface description file the registration points at: beside the
// program, named "VelmoCli.tlb".
std::filesystem::path VelmoCliTypeLibraryFile(const std::string& program_path);

// What becomes of an exception that no handler of the main loop caught: an
// interactive user is shown its text ("Excepción"), otherwise it is written
// for the event log as "Fallo general de la aplicación". The program goes
// on. Never throws.
void VelmoCliApplicationException(std::exception_ptr error);

// The whole program; `args` without the program's own name. Answers the
// process's exit status.
int VelmoCliMain(const std::vector<std::string>& args);

}  // namespace orvex
