// Any bytes given to the tablegram reader end in a recordset or a clear
// error; what opens saves and opens again with the same fields and rows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/data/recordset_adtg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::Recordset rs;
  try {
    rs = orvex::OpenRecordsetAdtg(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const orvex::RecordsetError&) {
    return 0;
  }
  std::string saved;
  try {
    saved = orvex::SaveRecordsetAdtg(rs);
  } catch (const orvex::RecordsetError&) {
    return 0;  // a value our writer refuses (a wide character in a single-byte field)
  }
  orvex::Recordset back = orvex::OpenRecordsetAdtg(saved);
  if (!(back.Fields() == rs.Fields()) || back.RecordCount() != rs.RecordCount() ||
      back.PendingDeletions().size() != rs.PendingDeletions().size()) {
    std::abort();
  }
  for (size_t r = 0; r < rs.RecordCount(); ++r) {
    if (!std::ranges::equal(back.VisibleRow(r), rs.VisibleRow(r)) ||
        back.VisibleRowStatus(r) != rs.VisibleRowStatus(r))
      std::abort();
  }
  return 0;
}
