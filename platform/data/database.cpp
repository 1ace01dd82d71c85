#include "platform/data/database.h"

#include "platform/text.h"

namespace orvex {

namespace {

// Keys that only the OLE DB layer understands; an ODBC driver would refuse
// or misread them.
bool IsOleDbOnlyKey(std::string_view key) {
  for (auto k : {"Provider", "Data Provider", "Persist Security Info", "OLE DB Services",
                 "Extended Properties", "Connect Timeout"})
    if (EqualsNoCase(key, k)) return true;
  return false;
}

// "(Local)" and "." mean this machine; "host,port" carries a port.
void SplitServer(std::string source, std::string& host, std::string& port) {
  source = Trim(source);
  if (StartsWithNoCase(source, "tcp:")) source = source.substr(4);
  auto comma = source.find(',');
  if (comma != std::string::npos) {
    port = Trim(source.substr(comma + 1));
    source = Trim(source.substr(0, comma));
  }
  if (source.empty() || source == "." || EqualsNoCase(source, "(Local)")) source = "localhost";
  host = source;
}

}  // namespace

bool IsSqlServerDbms(std::string_view dbms_name) {
  return FindNoCase(dbms_name, "SQL Server") != std::string::npos;
}

std::string ToOdbcConnectionString(const ConnectionString& cs, const DatabaseSettings& settings) {
  std::string out;
  auto add = [&out](std::string_view key, std::string_view value) {
    out += std::string(key) + "=" + OdbcQuote(value) + ";";
  };
  if (cs.Has("Driver") || cs.Has("DSN")) {
    for (const auto& [k, v] : cs.Pairs())
      if (!IsOleDbOnlyKey(k) && k.find('=') == std::string::npos) add(k, v);
    return out;
  }
  std::string host, port;
  SplitServer(cs.DataSource(), host, port);
  add("Driver", settings.odbc_driver);
  add("Server", host);
  if (!port.empty()) add("Port", port);
  if (!cs.Catalog().empty()) add("Database", cs.Catalog());
  if (cs.Integrated()) {
    add("Trusted_Connection", "Yes");
  } else {
    if (!cs.UserId().empty()) add("UID", cs.UserId());
    if (!cs.Password().empty()) add("PWD", cs.Password());
  }
  return out;
}

std::unique_ptr<Database> Database::Open(std::string_view connection_string,
                                         const DatabaseSettings& settings) {
  ConnectionString cs = ConnectionString::Parse(connection_string);
  if (cs.Has("Driver") || cs.Has("DSN")) return OpenOdbc(ToOdbcConnectionString(cs, settings), settings);
  std::string source = Trim(cs.DataSource());
  if (source.empty()) throw DatabaseError("No se indicó el origen de datos en la cadena de conexión");
  if (source.front() == '/') return OpenSqlite(source, settings);
  return OpenOdbc(ToOdbcConnectionString(cs, settings), settings);
}

}  // namespace orvex
