/*
 * Finds which installed module and process stand in for a requested one, reading ProcEquiv.ini
 * from the system folder; with no folder the file counts as missing and gives no entries.
 * EquivalentModule scans the Modulos values "a_b" in order and returns the first b that is
 * installed. EquivalentProcess builds its section name from the module and that answer, so it
 * calls EquivalentModule on every lookup.
 */
#include "client/session/uEquivalentProcesses.h"

#include <algorithm>
#include <cstdio>

#include "client/data/uVelmoResources.h"
#include "platform/data/variant.h"
#include "platform/text.h"

namespace orvex {
namespace {

bool ParseNumber(const std::string& text, int32_t& value) {
  try {
    value = Variant(Trim(text)).ToInt32();
    return !Trim(text).empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEquivalentProcesses::TEquivalentProcesses(const std::string& system_dir, std::vector<int32_t> installed)
    : ini_(IniFile::Missing("ProcEquiv.ini")), installed_(std::move(installed)) {
  if (!system_dir.empty()) {
    ini_ = IniFile(ResourceFileIn(system_dir, "ProcEquiv.ini"));
  }
}

bool TEquivalentProcesses::Installed(int32_t module) const {
  return std::find(installed_.begin(), installed_.end(), module) != installed_.end();
}

int32_t TEquivalentProcesses::EquivalentModule(int32_t module) const {
  if (Installed(module)) return module;
  for (const auto& [key, value] : ini_.ReadSectionValues("Modulos")) {
    size_t bar = value.find('_');
    int32_t a = 0, b = 0;
    if (bar == std::string::npos || !ParseNumber(value.substr(0, bar), a) || !ParseNumber(value.substr(bar + 1), b)) {
      continue;
    }
    if (a == module && Installed(b)) return b;
  }
  return 0;
}

int32_t TEquivalentProcesses::EquivalentProcess(int32_t module, int32_t process) const {
  char section[32];
  // The numbers are padded to two digits: module 5 with equivalent 12 reads section "05_12", and
  // an installed module pairs with itself, as in "24_24".
  std::snprintf(section, sizeof section, "%.2d_%.2d", module, EquivalentModule(module));
  int32_t value = -1;
  if (!ParseNumber(ini_.ReadString(section, std::to_string(process), ""), value)) return -1;
  return value;
}

}  // namespace orvex
