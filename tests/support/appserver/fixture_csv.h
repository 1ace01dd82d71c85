// Fixture tables kept as readable CSV and turned into recordsets in memory,
// by the platform's CSV reader (platform/data/recordset_csv.h gives the
// format: RFC 4180, a header of "name:type" columns, an empty unquoted field
// for Null); this only names the table in the errors.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/data/recordset.h"

namespace orvex::appserver {

class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the recordset of CSV `text`, on its first row; `name` only names
// the table in errors. Throws FixtureError "Tabla <name> no válida: <detalle>",
// the detail being the CSV reader's.
Recordset RecordsetFromCsv(std::string_view text, const std::string& name);

}  // namespace orvex::appserver
