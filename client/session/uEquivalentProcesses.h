// Equivalent processes ("ProcEquiv.ini" in the key's system folder): a
// module that is not installed may be served by another that is, and a
// process of the one by a process of the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ini_file.h"

namespace orvex {

class TEquivalentProcesses {
 public:
  // Reads "ProcEquiv.ini" (any case) from `system_dir`; a missing file
  // gives no equivalences. `installed` are module numbers below 10000.
  TEquivalentProcesses(const std::string& system_dir, std::vector<int32_t> installed);

  // `module` when installed; else the first installed b of the "Modulos"
  // pairs "a_b" whose a is `module`; else 0.
  int32_t EquivalentModule(int32_t module) const;
  // The process of section "%.2d_%.2d" (module, its equivalent) at key
  // `process`; -1 when absent.
  int32_t EquivalentProcess(int32_t module, int32_t process) const;

 private:
  bool Installed(int32_t module) const;
  IniFile ini_;
  std::vector<int32_t> installed_;
};

}  // namespace orvex
