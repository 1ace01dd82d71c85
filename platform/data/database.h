// Connections to the dictionary database. A connection is opened from the
// OLE DB connection string the system builds and runs commands that give
// disconnected Recordsets. Two backends:
//  - SQLite, the embedded default: a "Data Source" that is an absolute path
//    names the database file (its "Initial Catalog" is ignored);
//  - ODBC: a connection string with "Driver=" or "DSN=" goes to ODBC as it
//    is (OLE DB-only keys dropped); any other "Data Source" names a server,
//    reached through the ODBC driver of the settings ("FreeTDS" by default)
//    with the catalog, user and password of the string.
// Parameters are bound to "?" markers, never written into the text. No error
// text ever holds the password or the connection string.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/connection_string.h"
#include "platform/data/recordset.h"
#include "platform/data/variant.h"

namespace orvex {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DatabaseSettings {
  int connection_timeout = 15;  // seconds to connect; 0 waits as long as it takes
  int command_timeout = 30;     // seconds per command; 0 waits as long as it takes
  std::string odbc_driver = "FreeTDS";  // driver for a server named by "Data Source"
};

// True when the database product name that a driver reports (ODBC's
// SQL_DBMS_NAME) is Microsoft SQL Server, which understands table hints.
bool IsSqlServerDbms(std::string_view dbms_name);

class Database {
 public:
  virtual ~Database() = default;

  // Opens a connection. Throws ConnectionStringError for a malformed string
  // and DatabaseError when the string names no data source ("No se indicó el
  // origen de datos en la cadena de conexión") or the connection fails.
  static std::unique_ptr<Database> Open(std::string_view connection_string,
                                        const DatabaseSettings& settings = {});

  // Runs `sql` with `params` bound to its "?" markers in order. Returns the
  // rows as a disconnected Recordset (at most `max_records` rows when it is
  // not 0), or nullopt when the command gives no result set. Nulls stay Null;
  // fields carry the data type of their columns. Throws DatabaseError.
  virtual std::optional<Recordset> Execute(std::string_view sql,
                                           const std::vector<Variant>& params = {},
                                           size_t max_records = 0) = 0;
  // Runs a command that changes data; the number of rows it affected.
  virtual int64_t ExecuteNonQuery(std::string_view sql, const std::vector<Variant>& params = {}) = 0;

  // The product name of the database behind the connection, as its driver
  // reports it ("SQLite", "Microsoft SQL Server", ...).
  virtual std::string DbmsName() const = 0;
  bool IsSqlServer() const { return IsSqlServerDbms(DbmsName()); }

  virtual void SetCommandTimeout(int seconds) = 0;
};

// The backends, for callers that know which one they want.
std::unique_ptr<Database> OpenSqlite(const std::string& path, const DatabaseSettings& settings);
// `odbc_connection_string` is in ODBC's own form ("Driver=...;Database=...").
std::unique_ptr<Database> OpenOdbc(const std::string& odbc_connection_string,
                                   const DatabaseSettings& settings);

// The ODBC connection string for an OLE DB connection string that does not
// name a SQLite file (exposed for tests).
std::string ToOdbcConnectionString(const ConnectionString& cs, const DatabaseSettings& settings);

}  // namespace orvex
