// Any bytes given to the resource reader end in resources or a
// PeResourceError: the headers, the tree walk, the string blocks and the
// bitmap decoder all take the input as it comes. The same bytes are also
// decoded as a bitmap on their own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/pe_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    orvex::RgbaImage image = orvex::DecodeDib(bytes, "fuzz");
    if (image.rgba.size() != size_t(image.width) * image.height * 4) abort();
  } catch (const orvex::PeResourceError&) {
  }
  try {
    orvex::PeResourceFile file = orvex::PeResourceFile::Parse(bytes, "fuzz");
    for (uint16_t number : {0, 1, 17, 255}) file.FindString(number);
    for (const char* name : {"ILST_ANIM", "ILST_TRAYICON", "LOGIN_A_B_C"}) {
      auto bitmap = file.Find(orvex::kRtBitmap, orvex::ResourceId::Name(name));
      if (bitmap) orvex::DecodeDib(*bitmap, "fuzz");
    }
    auto numbered = file.Find(orvex::kRtBitmap, orvex::ResourceId::Number(1));
    if (numbered) orvex::DecodeDib(*numbered, "fuzz");
    file.Find(orvex::kRtGroupIcon, orvex::ResourceId::Number(1));
  } catch (const orvex::PeResourceError&) {
  }
  return 0;
}
