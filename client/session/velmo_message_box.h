// Our stand-in for the message-box object "DVMsg.VelmoMessageBox" that the
// assistant uses with an interactive user: its messages go to the program's
// own message box (the UI interface, which the windowed program shows).
// It never answers 11 ("explain more"): the program's message box has no
// such button.
#pragma once

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

class TVelmoMessageBox : public AutomationObject {
 public:
  std::string ClassName() const override { return "TVelmoMessageBox"; }

 protected:
  const MemberTable& Members() const override;
};

// Its class, "DVMsg.VelmoMessageBox", for the process's class registry.
ClassInfo VelmoMessageBoxClassInfo();

}  // namespace orvex
