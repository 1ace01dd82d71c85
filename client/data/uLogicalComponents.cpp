/*
 * Exposes a logical component name and the class GUIDs and ProgIDs that serve it in each mode,
 * which it gets through late-bound calls to the stored administration object. StartUp must come
 * first: KeyInfo refuses every class read while no object is held. Members maps each Read, Write
 * and LookUp property to ClassGuid or ProgId with the matching CompModeEnum value.
 */
#include "client/data/uLogicalComponents.h"

#include <utility>
#include <vector>

#include "client/data/uDictionaryClient.h"
#include "client/data/velmocli_library.h"
#include "platform/automation/late_bound.h"

namespace orvex {
namespace {

constexpr const char* kNotStarted = "LogicalComponents no inicializado";

}  // namespace

void TLogicalComponent::StartUp(const std::string& name, DispatchPtr key_info) {
  name_ = name;
  key_info_ = std::move(key_info);
}

IDispatchObject& TLogicalComponent::KeyInfo() const {
  if (!key_info_) throw ELogicalComponent(kNotStarted);
  return *key_info_;
}

std::string TLogicalComponent::ClassGuid(int32_t mode) const {
  return TextOf(CallByName(KeyInfo(), "ClassGUIDFromLogicalCName", DISPATCH_METHOD,
                           {Variant(name_), Variant(mode)}));
}

std::string TLogicalComponent::ProgId(int32_t mode) const {
  // Two round trips: the GUID for the mode, then its ProgID; an empty GUID is still passed on to
  // ProgIDFromClassGUID.
  const std::string guid = ClassGuid(mode);
  return TextOf(CallByName(KeyInfo(), "ProgIDFromClassGUID", DISPATCH_METHOD, {Variant(guid)}));
}

const MemberTable& TLogicalComponent::Members() const {
  using T = TLogicalComponent;
  using Args = std::vector<Variant>;
  // Each factory captures one mode by value, so guid(cmWrite) yields a getter that always asks
  // with mode 1.
  auto guid = [](int32_t mode) {
    return [mode](T& c, Args&) { return Variant(c.ClassGuid(mode)); };
  };
  auto prog_id = [](int32_t mode) {
    return [mode](T& c, Args&) { return Variant(c.ProgId(mode)); };
  };
  // Built once, on the first request, and shared by every instance.
  static const MemberTable table = VelmoCliMembers(
      "ILogicalComponent", "TLogicalComponent",
      {
          Method<T>("StartUp", 0,
                    [](T& c, Args& args) {
                      const Variant& key_info = Argument(args, 1).Deref();
                      // Any other second argument, such as Empty, stores a null object, so later
                      // class reads raise the not-initialized error.
                      const bool object =
                          key_info.vt() == VT_DISPATCH || key_info.vt() == VT_UNKNOWN;
                      c.StartUp(TextOf(Argument(args, 0)),
                                object ? key_info.ToDispatch() : nullptr);
                      return Variant();
                    }),
          Method<T>("DropInterface", 0,
                    [](T& c, Args&) {
                      c.DropInterface();
                      return Variant();
                    }),
          PropertyGet<T>("LogicalComponentName", 0,
                         [](T& c, Args&) { return Variant(c.LogicalComponentName()); }),
          PropertyGet<T>("LookUpClassGuid", 0, guid(cmLookUp)),
          PropertyGet<T>("LookUpProgId", 0, prog_id(cmLookUp)),
          PropertyGet<T>("ReadClassGuid", 0, guid(cmRead)),
          PropertyGet<T>("ReadProgId", 0, prog_id(cmRead)),
          PropertyGet<T>("WriteClassGuid", 0, guid(cmWrite)),
          PropertyGet<T>("WriteProgId", 0, prog_id(cmWrite)),
      });
  return table;
}

}  // namespace orvex
