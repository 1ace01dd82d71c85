// Any command text goes through the shaped-command rewriting, the hint
// stripping and the forced order without a crash.
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/UTFixAdoShape.h"
#include "common/UTScannerSQL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    orvex::TFixAdoShape fix;
    fix.Fix(text);
  } catch (const std::exception&) {
  }
  try {
    orvex::StripTableHints(text);
    orvex::ForceOrder(text);
  } catch (const std::exception&) {
  }
  return 0;
}
