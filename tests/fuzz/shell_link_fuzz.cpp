// Any bytes given to the shell-link reader end in a link or a ShellLinkError;
// a link that parses is pointed at a new program and must read back with it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orvex::ShellLink link;
  try {
    link = orvex::ShellLink::Parse(bytes);
  } catch (const orvex::ShellLinkError&) {
    return 0;
  }
  std::string target = link.TargetPath();
  orvex::ShellLink::Parse(link.Serialize());  // what we read, we write readably
  if (target.empty()) return 0;
  std::string moved = target.substr(0, target.find_last_of("\\/") + 1) + "Modulo08.exe";
  try {
    link.SetTargetPath(moved);
    link.SetArguments(link.Arguments().value_or("") + " \"1234\"");
  } catch (const orvex::ShellLinkError&) {
    return 0;
  }
  orvex::ShellLink again = orvex::ShellLink::Parse(link.Serialize());
  if (again.TargetPath() != moved) abort();
  return 0;
}
