// Which module a process of the suite belongs to: a fixed table of the
// product's processes, consulted when a module program logs on naming its
// process, so that the update check and the application registration use
// the process's own module.
#pragma once

#include <span>

namespace orvex {

struct ProcessModule {
  int process;
  int module;
};

// The table, ascending by process.
std::span<const ProcessModule> ProcessModuleTable();

// The module of `process`, found by bisection; 0 for a process not in the
// table.
int ModuleOfProcess(int process);

}  // namespace orvex
