// Any filter text parses or raises; a parsed filter evaluates on a row of
// every common type.
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/data/recordset.h"
#include "platform/data/recordset_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<orvex::FieldInfo> fields = {
      {"Nombre", orvex::adVarWChar, 50}, {"Numero", orvex::adInteger, 4},
      {"Fecha", orvex::adDate, 8},       {"Activo", orvex::adBoolean, 2},
      {"Id", orvex::adGUID, 16},         {"Importe", orvex::adCurrency, 8}};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto filter = orvex::FilterExpression::Parse(text, fields);
    std::vector<orvex::Variant> row(fields.size());
    filter.Matches(row);
  } catch (const std::exception&) {
  }
  try {
    orvex::FilterExpression::ParseCriterion(text, fields);
  } catch (const std::exception&) {
  }
  return 0;
}
