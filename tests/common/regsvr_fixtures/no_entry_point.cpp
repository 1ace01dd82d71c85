// A shared object without registration entry points.
#include <cstdint>

extern "C" int32_t SomethingElse(void) { return 0; }
