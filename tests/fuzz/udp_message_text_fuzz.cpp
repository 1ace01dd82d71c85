// Any bytes given to the UDP message reader end in a message or an error; a
// message read is written and read back to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/data/udp_message_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::TUdpMessage message;
  try {
    message =
        orvex::ReadUdpMessageText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const orvex::EUdpMessageText&) {
    return 0;
  }
  if (orvex::ReadUdpMessageText(orvex::WriteUdpMessageText(message)) != message) std::abort();
  return 0;
}
