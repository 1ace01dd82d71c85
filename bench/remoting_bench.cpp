// Socket message protocol: invoke round trips per second over loopback TCP
// (a synchronous client calling a server object by dispatch ID, as the
// application server connection does), beside the floor measured in the same
// run: a bare request and reply of the same sizes on the same kind of socket
// (a kept connection, TCP_NODELAY on both ends). And encoding and decoding a
// recordset of 100 000 rows as a value.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "platform/data/recordset.h"

namespace orvex {
namespace {

// Suma(a, b): request 8 + 62 bytes, reply 8 + 16 bytes.
constexpr size_t kRequestBytes = 70;
constexpr size_t kReplyBytes = 24;

class Calc : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override { return name == "Suma" ? 1 : -1; }
  Variant Invoke(int32_t, uint16_t, std::vector<Variant>& args) override {
    return Variant::I4(args.at(0).ToInt32() + args.at(1).ToInt32());
  }
};

int Listener(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// One connection served by a thread of its own: the server's interpreter.
void ServeOneConnection(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) return;
  NoDelay(fd);
  BlockChannel channel(fd);
  InterpreterOptions options;
  options.check_key.clear();
  TDataBlockInterpreter interpreter(channel, options);
  channel.SetInterpreter(&interpreter);
  interpreter.SetObjectFactory([](const std::string&) { return std::make_shared<Calc>(); });
  try {
    channel.Serve();
  } catch (...) {
  }
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  uint16_t port = 0;
  int listener = Listener(port);
  std::thread server(ServeOneConnection, listener);
  {
    BlockChannel channel(Connect(port));
    InterpreterOptions options;
    options.synchronous = true;
    TDataBlockInterpreter interpreter(channel, options);
    channel.SetInterpreter(&interpreter);
    DispatchPtr calc = interpreter.RemoteCreateObject("{00000000-0000-0000-0000-000000000001}");
    int32_t suma = calc->GetIDOfName("Suma");
    for (auto _ : state) {
      std::vector<Variant> args = {Variant::I4(2), Variant::I4(40)};
      benchmark::DoNotOptimize(calc->Invoke(suma, DISPATCH_METHOD, args));
    }
    calc.reset();
  }
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void BM_BareRequestReplyFloor(benchmark::State& state) {
  uint16_t port = 0;
  int listener = Listener(port);
  std::thread server([listener] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    NoDelay(fd);
    char request[kRequestBytes];
    char reply[kReplyBytes] = {};
    while (ReadFull(fd, request, sizeof request)) {
      if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
    }
    close(fd);
  });
  int fd = Connect(port);
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  for (auto _ : state) {
    send(fd, request, sizeof request, MSG_NOSIGNAL);
    ReadFull(fd, reply, sizeof reply);
  }
  close(fd);
  server.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRequestReplyFloor)->UseRealTime();

// ---------------------------------------------------------------- recordsets

class NoSender : public ISendDataBlock {
 public:
  std::optional<TDataBlock> SendRequest(TDataBlock&, bool) override { return std::nullopt; }
};

constexpr int kRows = 100000;

const Variant& BigRecordset() {
  static const Variant value = [] {
    auto recordset = std::make_shared<Recordset>();
    recordset->AppendField("ID", adInteger);
    recordset->AppendField("Nombre", adVarWChar, 40);
    recordset->AppendField("Importe", adCurrency);
    recordset->AppendField("Fecha", adDate);
    for (int i = 0; i < kRows; ++i) {
      recordset->AppendRow({Variant::I4(i), Variant("Cliente " + std::to_string(i)),
                            Variant::Currency(int64_t{i} * 12345), Variant::Date(45000.0 + i % 365)});
    }
    return Variant::Dispatch(recordset);
  }();
  return value;
}

void BM_RecordsetEncode100k(benchmark::State& state) {
  NoSender sender;
  TDataBlockInterpreter interpreter(sender);
  const Variant& value = BigRecordset();
  size_t bytes = 0;
  for (auto _ : state) {
    TDataBlock block;
    interpreter.WriteVariant(block, value);
    bytes = block.GetSize();
    benchmark::DoNotOptimize(block.GetMemory());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordsetEncode100k)->Unit(benchmark::kMillisecond);

void BM_RecordsetDecode100k(benchmark::State& state) {
  NoSender sender;
  TDataBlockInterpreter interpreter(sender);
  TDataBlock encoded(kReplySignature | kActionInvoke);
  interpreter.WriteVariant(encoded, BigRecordset());
  auto stream = encoded.GetStream();
  std::vector<uint8_t> packet(stream.begin(), stream.end());
  for (auto _ : state) {
    TDataBlock block;
    block.LoadPacket(packet.data(), packet.size(), true);
    ReadValueResult read = interpreter.ReadVariant(block);
    benchmark::DoNotOptimize(read.value);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordsetDecode100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex
