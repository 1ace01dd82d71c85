// The SQL command scanner: the generic scanner with the keyword list of the
// commands sent to the dictionary database, and the table-hint filter those
// commands need on databases other than SQL Server.
#pragma once

#include <string>
#include <string_view>

#include "common/Scanner.h"

namespace orvex {

// A word inside brackets ("[Order Details]") is a name, never a keyword: it
// stays an identifier, as written.
class TScannerSQL : public TScanner {
 public:
  TScannerSQL();
  // Scans `text` at once.
  explicit TScannerSQL(std::string_view text);

 protected:
  void AfterScan(std::string_view text, std::vector<TToken>& tokens) override;
};

// `text` with every SQL Server table hint removed: "WITH(NOLOCK)",
// "WITH (NOLOCK, READPAST)", "WITH (INDEX(ix))" and the older form without
// WITH, "(NOLOCK)" right after a table name. Works on the tokens, so hint-like
// words inside literals and names are left alone; the rest of the text is
// kept byte for byte.
std::string StripTableHints(std::string_view text);

}  // namespace orvex
