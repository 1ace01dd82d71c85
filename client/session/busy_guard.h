// Marks an operation that may wait in a nested run of the main loop as
// running. A second call that arrives meanwhile cannot wait for the first:
// it runs above it on the same stack, so the first could not end before it
// did. It is refused instead, with a text that says why.
#pragma once

#include <string>

#include "platform/automation/automation_error.h"

namespace orvex {

class BusyGuard {
 public:
  // Throws AutomationError(kHrFail, refusal) when `busy` is already set.
  BusyGuard(bool& busy, const std::string& refusal) : busy_(busy) {
    if (busy_) throw AutomationError(kHrFail, refusal);
    busy_ = true;
  }
  ~BusyGuard() { busy_ = false; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  bool& busy_;
};

}  // namespace orvex
