// A component whose entry points succeed and leave a marker.
#include <cstdint>

#include "tests/common/regsvr_fixtures/marker.h"

extern "C" int32_t DllRegisterServer(void) {
  WriteMarker("DllRegisterServer");
  return 0;
}

extern "C" int32_t DllUnregisterServer(void) {
  WriteMarker("DllUnregisterServer");
  return 0;
}
