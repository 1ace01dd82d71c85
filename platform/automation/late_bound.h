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

// Whether a value of type `vt` is a number as callers write one: the
// integers, the floating types, currency and decimals (not booleans nor
// dates).
inline bool IsNumberType(uint16_t vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
    case VT_R4: case VT_R8: case VT_CY: case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}

}  // namespace orvex
