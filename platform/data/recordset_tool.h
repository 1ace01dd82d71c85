// The recordset tool's commands: look into a persisted recordset and convert
// one from and to CSV (platform/data/recordset_csv.h).
//
//   dump FILE          fields (name, type, size) and rows
//   from-csv CSV OUT   builds a persisted recordset from a CSV file
//   to-csv FILE        writes a persisted recordset as CSV
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvex {

// Runs one command line (`args` are the arguments after the program's name).
// Results go to `out`; a failure or a wrong command line goes to `err` as
// one Spanish line. Returns the exit status: 0 on success, 1 otherwise.
int RunRecordsetTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orvex
