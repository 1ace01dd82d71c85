// The audit object: tells a module program which kinds of events it has to
// audit. All three answers are false and never change. RefCount (the
// platform's reference count) has no counterpart here yet and answers "not
// implemented".
#pragma once

#include "platform/automation/dispatch_object.h"

namespace orvex {

class TAudit : public AutomationObject {
 public:
  std::string ClassName() const override { return "TAudit"; }

 protected:
  const MemberTable& Members() const override;
};

}  // namespace orvex
