#include "client/session/uAudit.h"

#include "client/data/velmocli_library.h"

namespace orvex {

const MemberTable& TAudit::Members() const {
  auto no = [](TAudit&, std::vector<Variant>&) { return Variant(false); };
  static const MemberTable table = VelmoCliMembers(
      "IAudit", "TAudit",
      {PropertyGet<TAudit>("AuditTechnicalEvent", 0, no), PropertyGet<TAudit>("AuditLogicalEvent", 0, no),
       PropertyGet<TAudit>("AuditSecurityEvent", 0, no)});
  return table;
}

}  // namespace orvex
