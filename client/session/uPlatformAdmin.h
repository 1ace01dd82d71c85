// uPlatformAdmin: whether the workstation's copies of an installation's
// published files are current, and the steps that bring the update
// administrator's own files up to date. The key session runs them before
// anyone works with a key; the logon road runs CheckVersion and
// CheckModulePlatformVersion for a module's files.
//
// Every function takes the installation's key (`hl_number`) and the
// published file list (a recordset with the columns TipoGrupo, NumeroModulo,
// DirectorioRaizCliente, DirectorioCliente, NombreArchivo,
// TipoVerificacionVersion, MinimaVersionSoportada, MinimaFechaSoportada,
// REGISTRABLE), and answers true when all is current or done; on failure
// `message` holds a Spanish explanation. None raises: failures are logged
// and become the false answer. The list's filter is cleared on return.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <string>

#include "platform/data/recordset.h"

namespace orvex {

// The module number that selects every module of a group.
inline constexpr int kTodosLosModulos = -10000;

// Whether every selected file on disk satisfies its minimum. `all` selects
// every row; otherwise the rows of `group` with NumeroModulo = `module`
// (every module for kTodosLosModulos). The walk stops at the first file out
// of date.
bool CheckVersion(const std::string& group, Recordset& files, int module, const std::string& hl_number,
                  std::string& message, bool all = false);

// CheckVersion of the group "PlataformaModulo" for one module.
bool CheckModulePlatformVersion(int module, Recordset& files, std::string& message,
                                const std::string& hl_number);

// Asks the update administrator's automation class to update the client
// platform for `group`. Fails without an interactive user.
bool EjecutarActualizador(const std::string& group, const std::string& hl_number, std::string& message);

// Moves the files of `group` from "<root>/DAS" into `client_dir` through the
// system-information service, three attempts per file.
bool CopiarActualizador(const std::string& group, Recordset& files, const std::string& client_dir,
                        const std::string& hl_number, std::string& message);

// Registers the registrable files of `group` (in `client_dir` when given,
// else in their own folders) through the service's "RegisterApp".
bool EjecutarRegistracion(const std::string& group, Recordset& files, const std::string& client_dir,
                          const std::string& hl_number, std::string& message);

// Whether this process's user may install files through the
// system-information service (root, or a member of its "AdminGroup").
bool UsuarioPuedeInstalar();

// The message a user who may not install gets for an installation whose
// files are out of date: who must update it and how.
std::string MensajeRequiereAdministrador(const std::string& hl_number);

}  // namespace orvex
