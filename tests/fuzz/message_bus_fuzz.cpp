// Any bytes given to the bus datagram decoder end in a message or a refusal
// with a reason; what decodes encodes to the very same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/message_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  orvex::BusDecodeResult decoded = orvex::DecodeBusDatagram(bytes);
  if (!decoded.ok()) {
    if (decoded.why.empty()) std::abort();
    return 0;
  }
  const orvex::BusMessage& m = decoded.message;
  auto again = orvex::EncodeBusDatagram(m.name, m.wparam, m.lparam);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  if (m.message != orvex::RegisterBusMessage(m.name)) std::abort();
  return 0;
}
