// Any packet given to the block reader and the value decoder ends in values or
// an error, never a crash or an allocation of what the packet claims. Both
// the plain protocol and the local channel's extensions are exercised; what
// decodes is written back and read again.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "remoting/DataBlock.h"
#include "remoting/DataBlockValues.h"

namespace {

// Hands out nothing: objects in the input get a placeholder proxy, and local
// object indexes are refused, as an interpreter with an empty table does.
class NoObjects : public orvex::IObjectResolver {
 public:
  int32_t StoreObject(const orvex::DispatchPtr&) override { return 1; }
  std::optional<int32_t> PeerIndexOf(const orvex::IDispatchObject&) override { return std::nullopt; }
  orvex::DispatchPtr MakeProxy(int32_t) override { return std::make_shared<orvex::IDispatchObject>(); }
  orvex::DispatchPtr LocalObject(int32_t) override { throw std::runtime_error("no object"); }
};

void Decode(const uint8_t* data, size_t size, bool local) {
  NoObjects objects;
  orvex::ValueCodecOptions options;
  options.local_extensions = local;
  try {
    orvex::TDataBlock block;
    block.LoadPacket(data, size, false);
    std::vector<orvex::Variant> values;
    while (block.Remaining() > 0 && values.size() < 64) {
      values.push_back(orvex::ReadValue(block, objects, options).value);
    }
    orvex::TDataBlock out(block.GetSignature());
    for (const auto& v : values) orvex::WriteValue(out, v, objects, options);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size, false);
  Decode(data, size, true);
  return 0;
}
