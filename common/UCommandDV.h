// TCommandDV: the command through which the dictionary database is queried.
// It rewrites shaped commands (TFixAdoShape), drops SQL Server table hints
// when the database behind the connection is not SQL Server, runs the
// command and returns a recordset disconnected from the connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/data/database.h"
#include "platform/data/recordset.h"
#include "platform/data/variant.h"

namespace orvex {

// Command types and execute options, numbered as the platform numbers them.
constexpr int adCmdText = 1;
constexpr int adCmdUnknown = 8;
constexpr int adAsyncExecute = 0x10;
constexpr int adAsyncFetch = 0x20;
constexpr int adAsyncFetchNonBlocking = 0x40;

// The text that goes to the database for `command_text`: rewritten when
// `fix_shape`, with the join-order hint before every closing brace when
// `force_order`, and without table hints unless `is_sql_server`.
std::string PrepareCommandText(const std::string& command_text, bool fix_shape, bool force_order,
                               bool is_sql_server);

class TCommandDV {
 public:
  // The connection the command runs on. Without one, each execution opens
  // its own from ConnectionString and closes it afterwards.
  std::shared_ptr<Database> Connection;
  std::string ConnectionString;
  DatabaseSettings Settings;
  // The caller's text; executing never changes it.
  std::string CommandText;
  int CommandType = adCmdText;
  int ExecuteOptions = 0;
  // Values for the "?" markers of the text, in order.
  std::vector<Variant> Parameters;

  bool FixAdoShape = true;
  int _MaxRecords = 0;  // 0: no limit
  bool _ForceOrder = false;

  // Runs the command; the recordset as a dispatch Variant.
  // Errors: "A connection component is required for async ExecuteOptions"
  // (asynchronous options without a connection), "CommandText does not
  // return a result set", and the database's own (DatabaseError).
  Variant Execute();
  // The same, as a Recordset value.
  Recordset ExecuteRecordset();
};

}  // namespace orvex
