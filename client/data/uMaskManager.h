// The mask manager, "Velmo_MaskCli.VelmoMaskCli": answers, for a mask name
// of the dictionary, its display and edit masks in the module programs'
// edit-mask notation. It is a class of its own, created by ProgID, so that
// an installation can put another manager in its place.
//
// It answers from the dictionary's masks recordset given to Initiate
// (columns "Mascara", "MascaraDisplay", "MascaraEdit"; names compared
// without case and trimmed). InitiateForCompany keeps a company's data; the
// masks do not depend on it here.
//
// Members (late-bound; each answers a result variant, empty on success,
// except GetDelphiMask):
//   Initiate(all masks, company configuration, ...)
//   InitiateForCompany(company, data)
//   GetDelphiMask(company, mask, in/out display, in/out edit, in/out error)
//     -> Boolean
//
// Thread rule: the program's main loop.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

inline constexpr const char* kMaskManagerProgId = "Velmo_MaskCli.VelmoMaskCli";
inline constexpr const char* kMaskManagerClsid = "{9B7E5C21-4D3A-4F68-B1E2-6A0C5D8F3E17}";

class TMaskManager : public AutomationObject {
 public:
  std::string ClassName() const override { return "TMaskManager"; }

  // Takes the masks from `all_masks` (a recordset; anything else leaves no
  // masks) and keeps `company_config`.
  void Initiate(const Variant& all_masks, const Variant& company_config);
  void InitiateForCompany(const std::string& company_id, const Variant& data);
  // The masks of `name`; false with `error` set when the name has none.
  bool GetDelphiMask(const std::string& company_id, const std::string& name, std::string& display,
                     std::string& edit, std::string& error) const;

 protected:
  const MemberTable& Members() const override;

 private:
  std::map<std::string, std::pair<std::string, std::string>> masks_;  // by upper-case name
  Variant company_config_;
  std::map<std::string, Variant> companies_;
};

// The manager's class, for the process's class registry and the registry
// entries.
ClassInfo MaskManagerClassInfo();

}  // namespace orvex
