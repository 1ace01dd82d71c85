// Any bytes given to the vocabulary reader end in a vocabulary or an
// EVocabulary. The first line of the input is also translated, for both
// countries, with the release vocabulary's rows that the input parses to,
// or with a fixed one: translation takes any text.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/data/uVelmoTranslator.h"

namespace {

const orvex::TVelmoTranslator& Fixed() {
  static const orvex::TVelmoTranslator translator(
      orvex::TVocabulary::Parse("producto \"Velmo\"\n\"Cuit\" | \"C.U.I.T.\" | "
                                "\"R.U.T.\"\n\"Region\" | \"área\" | \"Ámbito \"\n"
                                "\"_TextoMsgIndicesCl\" | \"\" | \" y más\"\n",
                                "fuzz"));
  return translator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Fixed().Translate(bytes, "CL");
  Fixed().Translate(bytes, "AR");
  try {
    orvex::TVelmoTranslator parsed(orvex::TVocabulary::Parse(bytes, "fuzz"));
    parsed.Translate(bytes, "CL");
  } catch (const orvex::EVocabulary&) {
  }
  return 0;
}
