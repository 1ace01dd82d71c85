// ovmodule: a module program reduced to its logon, for operators and tests.
// It logs a user on through VelmoCli with its own window, says so, and
// stays until VelmoCli asks it to quit or it is told to end (SIGTERM,
// SIGINT); then it leaves the logon and ends.
//
//   ovmodule <llave> <usuario> <empresa> <módulo> <proceso> [título]
//
// The password is the first line of standard input (empty: none), so it
// never shows in the process list.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvex {

// Runs the tool; the exit status: 0 done, 1 refused or failed, 2 usage.
int RunOvModule(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace orvex
