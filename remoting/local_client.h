// Creating automation objects by ProgID or class identifier, wherever their
// class lives: in this process when its ClassRegistry has the class,
// otherwise from the server program that HKEY_CLASSES_ROOT names
// (CLSID\{id}\LocalServer32), over the local channel.
//
// A server that is not running is started with "-EMBEDDING" and waited for
// (at most kServerStartTimeout); creators hold the program's start lock
// meanwhile, so two creators at once start it once. One connection per
// server program serves all of this process's objects of that server; calls
// on it are serialised, and while a call waits for its reply the server may
// call objects of this process that it was handed (they answer on the
// calling thread).
#pragma once

#include <string>
#include <string_view>

#include "platform/data/variant.h"

namespace orvex {

// Creates `name` (a ProgID or a braced CLSID). Throws AutomationError:
// kHrClassNotRegistered "Clase no registrada: <name>" when neither this
// process nor the registry knows it; kHrServerExecFailure when its server
// cannot be started or does not answer; the server's own error (code
// kHrFail, the server's text) when the server refuses it.
DispatchPtr CreateAutomationObject(std::string_view name);

// Creates `name` from the server program `program_path`, starting it when
// needed. Errors as CreateAutomationObject.
DispatchPtr CreateFromLocalServer(const std::string& program_path, const std::string& name);

// Closes this process's connections to local servers; their objects become
// unusable (calls throw) and the servers release what they held for us.
void CloseLocalConnections();

}  // namespace orvex
