// Fixture tables kept as readable CSV and turned into recordsets in memory.
//
// The CSV follows RFC 4180 (records end in CRLF or LF, fields in double
// quotes may hold commas, line ends and doubled quotes). The first record
// names each column as "name:type", the types being those of the recordset
// tool: string, int, smallint, tinyint, bigint, bool, double, currency,
// datetime, guid, binary (hexadecimal). An empty unquoted field is Null; an
// empty text is "". A last empty line is ignored.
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

// Builds the recordset of CSV `text`; `name` only names the table in errors.
// Throws FixtureError "Tabla <name> no válida: <detalle>".
Recordset RecordsetFromCsv(std::string_view text, const std::string& name);

}  // namespace orvex::appserver
