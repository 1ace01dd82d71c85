// The local automation channel beside its floor, measured in the same run:
// create + invoke + free, and invoke alone, through a real server (on a
// thread of its own, serving on its main loop) against a bare AF_UNIX
// request and reply of the same sizes. Then what values cost to decode
// (memory per block byte of dense legitimate blocks, the figures the decode
// bound is chosen from) and records of 10 000 and 100 000 fields.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_floor.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_xml.h"
#include "remoting/DataBlockValues.h"
#include "remoting/local_client.h"
#include "remoting/local_server.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

constexpr const char* kClsid = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E77}";
constexpr int32_t kSumaId = 1;

class TCalc : public AutomationObject {
 public:
  std::string ClassName() const override { return "TCalculo"; }

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        Method<TCalc>("Suma", kSumaId, [](TCalc&, std::vector<Variant>& args) {
          return Variant::I4(Argument(args, 0).ToInt32() + Argument(args, 1).ToInt32());
        })};
    return table;
  }
};

// One root and one server thread for the whole run.
struct Channel {
  test::TempRoot root;
  std::string program;
  std::thread server;

  Channel() {
    program = (root / "BancoServidor").string();
    std::vector<ClassInfo> classes{{"OrvexBanco.Calculo", kClsid, "Orvex - Banco", false, "",
                                    [] { return std::make_shared<TCalc>(); }}};
    RegisterServerClasses(classes, program);
    for (ClassInfo& info : classes) ClassRegistry::Instance().Add(info);
    std::atomic<bool> ready{false};
    server = std::thread([this, &ready] {
      LocalAutomationServer local({program, false});
      local.Start();
      ready = true;
      local.Run();
    });
    server.detach();
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

Channel& TheChannel() {
  static Channel* channel = new Channel;
  return *channel;
}

Exchange CreateExchange() {
  return {BlockBytes({Variant(kClsid)}), BlockBytes({Variant::I4(0), Variant::I4(0)})};
}
Exchange InvokeExchange() {
  return {BlockBytes({Variant::I4(0), Variant::I4(kSumaId), Variant::I4(1), Variant::Bool(true),
                      Variant::I4(2), Variant::I4(0), Variant::I4(40), Variant::I4(2)}),
          BlockBytes({Variant::I4(0), Variant::I4(42)})};
}
Exchange FreeExchange() { return {BlockBytes({Variant::I4(0)}), 0}; }

void BM_ChannelCreateInvokeFree(benchmark::State& state) {
  Channel& channel = TheChannel();
  for (auto _ : state) {
    DispatchPtr calc = CreateFromLocalServer(channel.program, kClsid);
    std::vector<Variant> args{Variant::I4(2), Variant::I4(40)};
    benchmark::DoNotOptimize(calc->Invoke(kSumaId, DISPATCH_METHOD, args));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelCreateInvokeFree)->UseRealTime();

void BM_FloorCreateInvokeFree(benchmark::State& state) {
  BareFloor(state, {CreateExchange(), InvokeExchange(), FreeExchange()});
}
BENCHMARK(BM_FloorCreateInvokeFree)->UseRealTime();

void BM_ChannelInvoke(benchmark::State& state) {
  Channel& channel = TheChannel();
  DispatchPtr calc = CreateFromLocalServer(channel.program, kClsid);
  for (auto _ : state) {
    std::vector<Variant> args{Variant::I4(2), Variant::I4(40)};
    benchmark::DoNotOptimize(calc->Invoke(kSumaId, DISPATCH_METHOD, args));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelInvoke)->UseRealTime();

void BM_FloorInvoke(benchmark::State& state) { BareFloor(state, {InvokeExchange()}); }
BENCHMARK(BM_FloorInvoke)->UseRealTime();

// ---------------------------------------------------------------- decoding

// Decodes `block` repeatedly; reports the decoder's account per block byte.
void DecodeCost(benchmark::State& state, TDataBlock& block) {
  NoObjects objects;
  ValueCodecOptions options;
  options.local_extensions = true;
  size_t charged = 0;
  for (auto _ : state) {
    TDataBlock copy(kRequestSignature | kActionInvoke);
    auto stream = block.GetStream();
    copy.LoadPacket(stream.data(), stream.size(), true);
    benchmark::DoNotOptimize(ReadValue(copy, objects, options).value);
    charged = copy.DecodeCharge();
  }
  state.counters["memory_per_block_byte"] =
      static_cast<double>(charged) / static_cast<double>(block.GetSize());
}

void WriteOne(TDataBlock& block, const Variant& value) {
  NoObjects objects;
  ValueCodecOptions options;
  options.local_extensions = true;
  WriteValue(block, value, objects, options);
}

void BM_DecodeShortIntArray(benchmark::State& state) {
  TDataBlock block(kRequestSignature | kActionInvoke);
  Variant array = Variant::Array(VT_I1, {{0, 1u << 20}});
  WriteOne(block, array);
  DecodeCost(state, block);
}
BENCHMARK(BM_DecodeShortIntArray)->Unit(benchmark::kMillisecond);

void BM_DecodeEmptyVariantArray(benchmark::State& state) {
  TDataBlock block(kRequestSignature | kActionInvoke);
  WriteOne(block, Variant::Array(VT_VARIANT, {{0, 1u << 18}}));
  DecodeCost(state, block);
}
BENCHMARK(BM_DecodeEmptyVariantArray)->Unit(benchmark::kMillisecond);

void BM_DecodeByteArray(benchmark::State& state) {
  TDataBlock block(kRequestSignature | kActionInvoke);
  WriteOne(block, Variant::Bytes(std::vector<uint8_t>(1u << 22, 7)));
  DecodeCost(state, block);
}
BENCHMARK(BM_DecodeByteArray)->Unit(benchmark::kMillisecond);

void BM_DecodeNarrowNullRecordset(benchmark::State& state) {
  auto recordset = std::make_shared<Recordset>();
  for (int f = 0; f < 8; ++f) recordset->AppendField("C" + std::to_string(f), adSmallInt);
  for (int r = 0; r < 20000; ++r) {
    std::vector<Variant> row;
    for (int f = 0; f < 8; ++f) row.push_back(f % 2 ? Variant::Null() : Variant::I2(1));
    recordset->AppendRow(row);
  }
  TDataBlock block(kRequestSignature | kActionInvoke);
  WriteOne(block, Variant::Dispatch(recordset));
  DecodeCost(state, block);
}
BENCHMARK(BM_DecodeNarrowNullRecordset)->Unit(benchmark::kMillisecond);

// Records of many one-letter-ish fields: linear in the field count.
void BM_DecodeRecordFields(benchmark::State& state) {
  auto record = std::make_shared<RecordValue>("Muchos");
  for (int64_t i = 0; i < state.range(0); ++i) record->Set("f" + std::to_string(i), Variant::I4(1));
  TDataBlock block(kRequestSignature | kActionInvoke);
  WriteOne(block, Variant::Dispatch(record));
  DecodeCost(state, block);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeRecordFields)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex
