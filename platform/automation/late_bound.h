// What late-bound callers read from the values calls give back: a text (a
// missing value reads as none) and an object (anything else reads as no
// object). Both look through a by-reference value.
#pragma once

#include <string>

#include "platform/data/variant.h"

namespace orvex {

inline std::string TextOf(const Variant& value) {
  const Variant& v = value.Deref();
  return v.IsEmptyOrNull() ? std::string() : v.ToText();
}

inline DispatchPtr DispatchOf(const Variant& value) {
  const Variant& v = value.Deref();
  return v.vt() == VT_DISPATCH || v.vt() == VT_UNKNOWN ? v.ToDispatch() : nullptr;
}

}  // namespace orvex
