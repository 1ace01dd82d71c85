#include "tests/support/appserver/fixture_csv.h"

#include "platform/data/recordset_csv.h"

namespace orvex::appserver {

Recordset RecordsetFromCsv(std::string_view text, const std::string& name) {
  try {
    Recordset rs = orvex::RecordsetFromCsv(text);
    rs.MoveFirst();
    return rs;
  } catch (const RecordsetCsvError& e) {
    throw FixtureError("Tabla " + name + " no válida: " + e.what());
  }
}

}  // namespace orvex::appserver
