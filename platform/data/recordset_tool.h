// The recordset tool's commands: look into a persisted recordset (ADTG or
// XML, told apart by their first bytes), convert one between the two
// formats, and from and to CSV (platform/data/recordset_csv.h).
//
//   dump FILE                          format, fields (name, type, size),
//                                      rows and pending changes
//   convert --to adtg|xml IN OUT       writes IN in the format named
//   from-csv [--to adtg|xml] CSV OUT   builds a persisted recordset from a
//                                      CSV file, in ADTG unless asked
//   to-csv FILE                        writes a persisted recordset as CSV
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
