// Any bytes given to the update engine's decoders (the version note of a
// file, a digest file) end in "no version" / no digest or in a value, never
// a crash or an allocation the input asks for.
#include <cstdint>
#include <string_view>

#include "update/digest.h"
#include "update/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  orvex::ReadFileVersionBytes(bytes);
  orvex::ParseDigestFile(bytes, "paquete.zip");
  orvex::NormalizeDigest(bytes);
  return 0;
}
