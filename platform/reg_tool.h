// The registry tool's commands: QUERY, ADD, DELETE, IMPORT and EXPORT of
// registry keys, with the arguments administrators know from the platform's
// console registry tool. Messages are Spanish.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvex {

// Runs one command line (`args` are the arguments after the program's name).
// Results go to `out`, a failure to `err` as "ERROR: <text>"; returns the
// exit status: 0 on success, 1 on a failure or a declined confirmation.
// A confirmation is asked on `out` and answered from `in` only when
// `in_is_terminal`; otherwise the command fails asking for /f (or /y).
int RunRegTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               bool in_is_terminal);

}  // namespace orvex
