#include "sysinfo/service/dictionary_service_list.h"

#include "platform/data/database.h"

namespace orvex {

std::vector<std::pair<std::string, std::string>> QueryDictionaryServices(
    const std::string& connection_string, int connection_timeout, int command_timeout) {
  DatabaseSettings settings;
  settings.connection_timeout = connection_timeout;
  settings.command_timeout = command_timeout;
  std::unique_ptr<Database> db = Database::Open(connection_string, settings);
  std::optional<Recordset> rs = db->Execute("SELECT COD_SERV, TERMINAL FROM PTA06");
  std::vector<std::pair<std::string, std::string>> rows;
  if (!rs) return rows;
  size_t service = rs->FieldIndex("COD_SERV");
  size_t terminal = rs->FieldIndex("TERMINAL");
  for (size_t i = 0; i < rs->RecordCount(); ++i) {
    const std::vector<Variant>& row = rs->VisibleRow(i);
    auto text = [](const Variant& v) { return v.IsEmptyOrNull() ? std::string() : v.ToText(); };
    rows.emplace_back(text(row[service]), text(row[terminal]));
  }
  return rows;
}

}  // namespace orvex
