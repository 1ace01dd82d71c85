// TLogicalComponent ("VelmoCli.LogicalComponents", ILogicalComponent): a
// logical component name and the server classes that serve it for reading,
// writing and lookups, as the key session's logon administration object
// (ILogonAdmin, which asks its dictionary client) answers them. Nothing is
// cached: every read asks again.
//
// Errors: before StartUp or after DropInterface the class reads raise
// ELogicalComponent "LogicalComponents no inicializado"; what the
// administration object raises reaches the caller as the call's COM error.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class ELogicalComponent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TLogicalComponent : public AutomationObject {
 public:
  std::string ClassName() const override { return "TLogicalComponent"; }

  // Stores the name and the logon administration object.
  void StartUp(const std::string& name, DispatchPtr key_info);
  // Releases the administration object.
  void DropInterface() { key_info_.reset(); }
  const std::string& LogicalComponentName() const { return name_; }
  // The class GUID serving the name in `mode` (CompModeEnum); empty when none.
  std::string ClassGuid(int32_t mode) const;
  // The ProgID of the class serving the name in `mode`.
  std::string ProgId(int32_t mode) const;

 protected:
  const MemberTable& Members() const override;

 private:
  IDispatchObject& KeyInfo() const;

  std::string name_;
  DispatchPtr key_info_;
};

}  // namespace orvex
