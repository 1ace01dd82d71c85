#include "sysinfo/service/dictionary_service_list.h"

#include "common/UCommandDV.h"
#include "platform/data/database.h"

namespace orvex {

namespace {
std::string TextOf(const Variant& value) { return value.IsEmptyOrNull() ? std::string() : value.ToText(); }
}  // namespace

std::vector<std::pair<std::string, std::string>> QueryDictionaryServices(
    const std::string& connection_string, int connection_timeout, int command_timeout) {
  TCommandDV command;
  command.Settings.connection_timeout = connection_timeout;
  command.Settings.command_timeout = command_timeout;
  command.Connection = Database::Open(connection_string, command.Settings);
  command.CommandText = "SELECT COD_SERV, TERMINAL FROM PTA06 WITH(NOLOCK)";
  Recordset rs = command.ExecuteRecordset();

  std::vector<std::pair<std::string, std::string>> rows;
  size_t service = rs.FieldIndex("COD_SERV");
  size_t terminal = rs.FieldIndex("TERMINAL");
  for (size_t i = 0; i < rs.RecordCount(); ++i) {
    std::span<const Variant> row = rs.VisibleRow(i);
    rows.emplace_back(TextOf(row[service]), TextOf(row[terminal]));
  }
  return rows;
}

}  // namespace orvex
