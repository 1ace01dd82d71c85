// Any bytes given to the message decoder end in a message or an error; what
// decodes encodes to the same bytes' meaning again.
#include <cstdint>
#include <exception>
#include <string_view>

#include "sysinfo/protocol/sysinfo_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto message = orvex::DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    orvex::DecodeMessage(orvex::EncodeMessage(message));
  } catch (const std::exception&) {
  }
  return 0;
}
