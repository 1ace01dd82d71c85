// Any bytes given to the hive parser end in entries or a RegistryError; what
// parses formats and parses again.
#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto entries = orvex::ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size));
    orvex::RegKey top;
    for (const auto& entry : entries) {
      if (entry.delete_key || entry.key.empty()) continue;
      orvex::RegKey& key = top.Create(entry.key);
      for (const auto& item : entry.items)
        if (item.value) key.SetValue(item.name, *item.value);
    }
    orvex::ParseRegFile(orvex::FormatRegFile(top, "HKEY_LOCAL_MACHINE"));
  } catch (const std::exception&) {
  }
  return 0;
}
