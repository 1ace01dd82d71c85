// A small automation object for tests: members by name, each a function of
// the call's arguments. It stands in for objects of VelmoCli that are built
// elsewhere (a company session, its user, a logon object) so that a test
// can hand our classes exactly the members they read, late-bound.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation/dispatch_object.h"
#include "platform/text.h"

namespace orvex::test {

class StandInObject : public IDispatchObject {
 public:
  using Member = std::function<Variant(std::vector<Variant>&)>;
  using Members = std::vector<std::pair<std::string, Member>>;

  explicit StandInObject(Members members) : members_(std::move(members)) {}

  int32_t GetIDOfName(std::string_view name) const override {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (EqualsNoCase(members_[i].first, name)) return static_cast<int32_t>(i);
    }
    return -1;
  }
  Variant Invoke(int32_t dispid, uint16_t, std::vector<Variant>& args) override {
    return members_.at(static_cast<size_t>(dispid)).second(args);
  }

 private:
  Members members_;
};

// A member that always answers `value`.
inline StandInObject::Member Value(Variant value) {
  return [value](std::vector<Variant>&) { return value; };
}

// A member that answers `target`'s member `name` (read with `flags`) with
// the same arguments.
inline StandInObject::Member Forward(DispatchPtr target, std::string name,
                                     uint16_t flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
  return [target, name, flags](std::vector<Variant>& args) {
    return CallByName(*target, name, flags, args);
  };
}

}  // namespace orvex::test
