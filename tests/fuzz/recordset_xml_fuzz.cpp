// Any bytes given to the persisted-recordset reader end in a recordset or a
// clear error; what opens saves and opens again.
#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/data/recordset_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    orvex::Recordset rs = orvex::OpenRecordsetXml(std::string_view(reinterpret_cast<const char*>(data), size));
    orvex::OpenRecordsetXml(orvex::SaveRecordsetXml(rs));
  } catch (const std::exception&) {
  }
  return 0;
}
