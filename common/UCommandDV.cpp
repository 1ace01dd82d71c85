#include "common/UCommandDV.h"

#include "common/UTFixAdoShape.h"
#include "common/UTScannerSQL.h"

namespace orvex {

std::string PrepareCommandText(const std::string& command_text, bool fix_shape, bool force_order,
                               bool is_sql_server) {
  std::string text = fix_shape ? TFixAdoShape().Fix(command_text) : command_text;
  if (force_order) text = ForceOrder(text);
  if (!is_sql_server) text = StripTableHints(text);
  return text;
}

Recordset TCommandDV::ExecuteRecordset() {
  if (CommandType != adCmdText && CommandType != adCmdUnknown)
    throw DatabaseError("Tipo de comando no admitido: " + std::to_string(CommandType));
  const int async = adAsyncExecute | adAsyncFetch | adAsyncFetchNonBlocking;
  if (!Connection && (ExecuteOptions & async) != 0)
    throw DatabaseError("A connection component is required for async ExecuteOptions");
  std::shared_ptr<Database> db = Connection;
  if (!db) db = Database::Open(ConnectionString, Settings);
  std::string text = PrepareCommandText(CommandText, FixAdoShape, _ForceOrder, db->IsSqlServer());
  size_t max = _MaxRecords > 0 ? static_cast<size_t>(_MaxRecords) : 0;
  std::optional<Recordset> result = db->Execute(text, Parameters, max);
  if (!result) throw DatabaseError("CommandText does not return a result set");
  return std::move(*result);
}

Variant TCommandDV::Execute() {
  return Variant::Dispatch(std::make_shared<Recordset>(ExecuteRecordset()));
}

}  // namespace orvex
