// Creating automation objects by ProgID or class identifier, wherever their
// class lives: in this process when its ClassRegistry has the class,
// otherwise from the server program that HKEY_CLASSES_ROOT names
// (CLSID\{id}\LocalServer32), over the local channel.
//
// A server that is not running is started with "-EMBEDDING", in a session
// and process group of its own, once its program file passes the trust rule
// of platform/program_trust.h; creators hold the program's start lock
// meanwhile, so two creators at once start it once. Taking that lock,
// waiting for the server's socket and the creation call each have a
// deadline (LocalChannelSettings); a server this creator started and then
// gave up on is ended with its group.
//
// Thread rule: connections belong to the calling thread and are served by
// its main loop (ThisThreadLoop). While a call waits for its reply the loop
// keeps serving everything else, including the server's calls back into
// objects of this thread. Ordinary calls wait without limit unless
// LocalChannelSettings::reply_timeout is set.
#pragma once

#include <string>
#include <string_view>

#include "platform/data/variant.h"

namespace orvex {

// Creates `name` (a ProgID or a braced CLSID). Throws AutomationError:
// kHrClassNotRegistered "Clase no registrada: <name>" when neither this
// process nor the registry knows it; kHrAccessDenied "No se permite
// ejecutar el programa <path>: <why>" when its server program may not be
// started; kHrServerExecFailure when its server cannot be started, its start
// lock stays taken, or it does not answer in time; the server's own error
// (code kHrFail, the server's text) when the server refuses it.
DispatchPtr CreateAutomationObject(std::string_view name);

// Creates `name` from the server program `program_path`, starting it when
// needed. Errors as CreateAutomationObject.
DispatchPtr CreateFromLocalServer(const std::string& program_path, const std::string& name);

// Closes this thread's connections to local servers; their objects become
// unusable (calls throw) and the servers release what they held for us.
// A thread that ends closes them by itself; a thread that installed a loop
// of its own (InstallThreadLoop) calls this before that loop ends.
void CloseLocalConnections();

}  // namespace orvex
