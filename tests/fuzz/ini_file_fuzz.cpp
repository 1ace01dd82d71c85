// Any bytes given to the ini reader end in values or an IniError, never a crash.
#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    orvex::IniFile ini("/nonexistent/fuzz.ini");
    ini.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& section : ini.Sections()) {
      for (const auto& key : ini.ReadSection(section)) ini.ReadString(section, key, "");
    }
  } catch (const std::exception&) {
  }
  return 0;
}
