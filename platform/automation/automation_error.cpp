#include "platform/automation/automation_error.h"

#include <cstdio>

namespace orvex {

std::string HResultText(int32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<uint32_t>(code));
  return buffer;
}

}  // namespace orvex
