// The service list of an installation's dictionary: table PTA06, one row per
// server service of the product with the terminal it runs on.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex {

// Connects to the dictionary behind `connection_string` (no login prompt;
// timeouts in seconds) and runs "SELECT COD_SERV, TERMINAL FROM PTA06
// WITH(NOLOCK)" through TCommandDV, which drops the table hint for a
// database that is not SQL Server. Returns the rows as (COD_SERV, TERMINAL)
// texts in order, Null as empty. Throws on a connection or query error; the
// message never holds the connection string.
std::vector<std::pair<std::string, std::string>> QueryDictionaryServices(
    const std::string& connection_string, int connection_timeout, int command_timeout);

}  // namespace orvex
