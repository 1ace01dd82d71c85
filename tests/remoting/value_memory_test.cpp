// What decoding values really allocates: this test binary counts every byte
// the heap hands out, so the bounds are checked against the allocator, not
// against the decoder's own account.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "remoting/DataBlockValues.h"

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void Count(void* p) {
  if (p == nullptr) return;
  long long now = live_bytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

void Word(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One-dimensional array header: type word, 1 dimension, bounds 0..count-1.
void ArrayHeader(Bytes& out, uint32_t type, uint32_t count) {
  Word(out, VT_ARRAY | type);
  Word(out, 1);
  Word(out, 0);
  Word(out, count - 1);
}

class NoObjects : public IObjectResolver {
 public:
  int32_t StoreObject(const DispatchPtr&) override { return 0; }
  std::optional<int32_t> PeerIndexOf(const IDispatchObject&) override { return std::nullopt; }
  DispatchPtr MakeProxy(int32_t) override { return nullptr; }
  DispatchPtr LocalObject(int32_t) override { return nullptr; }
};

struct Decoded {
  std::optional<Variant> value;
  std::string error;
  long long peak = 0;  // heap bytes above the start, at the highest
};

// Decodes `payload` and tells how much the heap grew at most meanwhile.
Decoded Decode(const Bytes& payload, const ValueCodecOptions& options = {}) {
  TDataBlock block(kRequestSignature | kActionInvoke);
  block.Write(payload.data(), payload.size());
  NoObjects objects;
  Decoded result;
  long long start = live_bytes.load();
  peak_bytes = start;
  try {
    result.value = ReadValue(block, objects, options).value;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  result.peak = peak_bytes.load() - start;
  return result;
}

constexpr uint32_t kMiB = 1024 * 1024;

TEST(ValueMemory, AByteArrayCostsItsBytes) {
  Bytes payload;
  ArrayHeader(payload, VT_UI1, kMiB);
  Word(payload, kMiB);
  payload.resize(payload.size() + kMiB, 0x5A);
  Decoded d = Decode(payload);
  ASSERT_TRUE(d.value) << d.error;
  const SafeArray& array = d.value->Array();
  EXPECT_EQ(array.Count(), kMiB);
  EXPECT_EQ(array.Get({kMiB - 1}), Variant::UI1(0x5A));
  EXPECT_LT(d.peak, 2LL * kMiB);
}

TEST(ValueMemory, DenseLegitimateBlocksDecodeWithinTheDefaultBound) {
  struct Case {
    std::string name;
    Bytes payload;
  };
  std::vector<Case> cases;
  {
    Bytes p;  // 1 MiB of shortints: one value per byte
    ArrayHeader(p, VT_I1, kMiB);
    Word(p, kMiB);
    p.resize(p.size() + kMiB, 1);
    cases.push_back({"shortints", p});
  }
  {
    Bytes p;  // a million empty variants: four bytes each
    ArrayHeader(p, VT_VARIANT, kMiB);
    for (uint32_t i = 0; i < kMiB; ++i) Word(p, VT_EMPTY);
    cases.push_back({"empty variants", p});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.payload);
    EXPECT_TRUE(d.value) << d.error;
    EXPECT_LT(static_cast<uint64_t>(d.peak), CurrentDecodeLimits().BoundFor(c.payload.size()));
  }
}

TEST(ValueMemory, ABlockThatWouldPassTheBoundIsRefusedBeforeItIsSpent) {
  Bytes payload;
  ArrayHeader(payload, VT_VARIANT, kMiB);
  for (uint32_t i = 0; i < kMiB; ++i) Word(payload, VT_NULL);
  ValueCodecOptions tight;
  tight.limits = DecodeLimits{8, 64 * 1024, uint64_t{1} << 30};
  uint64_t bound = tight.limits->BoundFor(payload.size());
  Decoded d = Decode(payload, tight);
  EXPECT_FALSE(d.value);
  EXPECT_EQ(d.error, DecodeLimitText(bound));
  EXPECT_LT(static_cast<uint64_t>(d.peak), bound * 2);

  // The absolute cap holds whatever the block's size.
  ValueCodecOptions capped;
  capped.limits = DecodeLimits{1000, 64 * 1024, 2 * kMiB};
  d = Decode(payload, capped);
  EXPECT_EQ(d.error, DecodeLimitText(2 * kMiB));
  EXPECT_LT(d.peak, 4LL * kMiB);
}

TEST(ValueMemory, CountsThatTheBlockDoesNotFillReserveNothing) {
  // Arrays of variants nested to the depth limit, each claiming as many
  // elements as the rest of the block could hold, each holding one.
  Bytes payload;
  for (int depth = 0; depth < kMaxValueDepth; ++depth) ArrayHeader(payload, VT_VARIANT, kMiB);
  payload.resize(payload.size() + 4 * kMiB, 0);  // zero type words: empties
  Decoded d = Decode(payload);
  EXPECT_FALSE(d.value);
  // Far below what a million variants per level would take.
  EXPECT_LT(static_cast<uint64_t>(d.peak), CurrentDecodeLimits().BoundFor(payload.size()));
  EXPECT_LT(d.peak, 200LL * kMiB);
}

TEST(ValueMemory, RecordFieldsAreFoundWithoutRegardToCase) {
  RecordValue record("Cliente");
  record.Set("Nombre", Variant("Ana"));
  record.Set("Saldo", Variant::I4(3));
  record.Set("NOMBRE", Variant("Eva"));  // the same field
  ASSERT_EQ(record.Fields().size(), 2u);
  EXPECT_EQ(record.Find("nombre")->ToText(), "Eva");
  EXPECT_EQ(record.GetIDOfName("saldo"), 2);
  EXPECT_EQ(record.GetIDOfName("Otro"), -1);
  EXPECT_EQ(record.Find("Otro"), nullptr);
}

}  // namespace
}  // namespace orvex
