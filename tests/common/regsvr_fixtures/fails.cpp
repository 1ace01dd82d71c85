// A component whose entry points report a failure (E_FAIL).
#include <cstdint>

#include "tests/common/regsvr_fixtures/marker.h"

extern "C" int32_t DllRegisterServer(void) {
  WriteMarker("DllRegisterServer");
  return static_cast<int32_t>(0x80004005u);
}

extern "C" int32_t DllUnregisterServer(void) {
  WriteMarker("DllUnregisterServer");
  return static_cast<int32_t>(0x80004005u);
}
