// The path rule of archive members and obsolete-file lines: whatever it
// accepts has only plain levels, and launchers parse or fail cleanly.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "update/confined_path.h"
#include "update/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  orvex::ConfinedPath path = orvex::SplitConfinedPath(text);
  if (path.ok()) {
    if (path.levels.empty()) abort();
    for (const auto& level : path.levels) {
      if (level.empty() || level == "." || level == "..") abort();
      for (unsigned char c : level)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) abort();
    }
  }
  try {
    orvex::DesktopEntry entry = orvex::DesktopEntry::Parse(text);
    std::string program = entry.TargetPath();
    entry.SetTargetAndArguments(program + "x", entry.Arguments());
    if (orvex::DesktopEntry::Parse(entry.Serialize()).TargetPath() != program + "x") abort();
  } catch (const orvex::DesktopEntryError&) {
  }
  return 0;
}
