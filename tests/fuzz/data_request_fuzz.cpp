// Any text given to the GetData parameter document ends in a document or a
// clear error; a document that serialises reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/data/uDataRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::TXMLGetData document;
  try {
    document.Load(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const orvex::EXMLGetData&) {
    return 0;
  }
  document.SetCompressResult("N");
  document.AddCondition(document.LogicalComponentName(), orvex::Variant("<&'\">"), "<=", "", 1,
                        "S");
  std::string xml;
  try {
    xml = document.ToXML();
  } catch (const orvex::EXMLGetData&) {
    return 0;  // a character ISO-8859-1 or XML cannot hold
  }
  orvex::TXMLGetData again;
  again.Load(xml);
  if (again.ToXML() != xml) std::abort();
  return 0;
}
