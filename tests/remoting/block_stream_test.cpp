// Blocks over real stream sockets: bounds and time-outs of the reader, and a
// pair of interpreters over a socketpair calling each other's objects.
#include "remoting/block_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/automation/automation_error.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t v : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void Send(const Bytes& bytes) { ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void ClosePeer() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

std::string ReadError(int fd, const BlockStreamLimits& limits) {
  try {
    ReadBlock(fd, limits, 1000);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BlockStreamTest, WholeBlockRoundTrip) {
  SocketPair pair;
  TDataBlock block(kRequestSignature | kActionInvoke);
  block.Write("payload", 7);
  WriteBlock(pair.fd[1], block, {});
  ReadBlockResult in = ReadBlock(pair.fd[0], {}, 1000);
  ASSERT_EQ(in.status, ReadBlockStatus::kBlock);
  EXPECT_EQ(in.block.GetSignature(), 0xDA02u);
  EXPECT_EQ(in.block.GetSize(), 7u);

  EXPECT_EQ(ReadBlock(pair.fd[0], {}, 0).status, ReadBlockStatus::kNothing);
  pair.ClosePeer();
  EXPECT_EQ(ReadBlock(pair.fd[0], {}, 1000).status, ReadBlockStatus::kClosed);
}

TEST(BlockStreamTest, BadHeadersAreRefusedWithoutWaitingForMore) {
  // A long I/O time-out: waiting for bytes that never come would end in the
  // time-out text instead of the refusal.
  BlockStreamLimits limits;
  limits.io_timeout_ms = 30000;
  limits.max_block_size = 1024;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"signature neither request nor reply (length never sent)", Words({0x0000EE02})},
      {"negative length", Words({0xDA02, 0xFFFFFFFF})},
      {"length above the bound, no payload sent", Words({0xDA02, 4096})},
      {"length far above the bound", Words({0xDB02, 0x7FFFFFFF})},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.Send(c.bytes);
    EXPECT_EQ(ReadError(pair.fd[0], limits), "Invalid data packet") << c.what;
  }
}

TEST(BlockStreamTest, BlockCutShortOrStalled) {
  Bytes header = Words({0xDA02, 100, 0, 0});
  {
    SocketPair pair;
    pair.Send(header);
    pair.ClosePeer();
    EXPECT_EQ(ReadError(pair.fd[0], {}), "Error reading from socket");
  }
  {
    SocketPair pair;
    pair.Send(Bytes{0x02, 0xDA});
    pair.ClosePeer();
    EXPECT_EQ(ReadError(pair.fd[0], {}), "Error reading from socket");
  }
  {
    SocketPair pair;
    pair.Send(header);
    BlockStreamLimits limits;
    limits.io_timeout_ms = 50;
    EXPECT_EQ(ReadError(pair.fd[0], limits), "Tiempo de espera agotado leyendo del socket");
  }
}

TEST(BlockStreamTest, WritingToAGonePeerFails) {
  SocketPair pair;
  pair.ClosePeer();
  TDataBlock block(kRequestSignature | kActionInvoke);
  try {
    WriteBlock(pair.fd[0], block, {});
    ADD_FAILURE();
  } catch (const ESocketConnectionError& e) {
    EXPECT_STREQ(e.what(), "Error escribiendo en el socket");
  }
}

// ---------------------------------------------------------------- a pair of interpreters

constexpr const char* kCalcClsid = "{0B4C8E1A-7D2F-4A6B-8C3E-5F9A1D2B3C4E}";

// Client-side object the server calls back: property Valor.
class Contador : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override { return name == "Valor" ? 1 : -1; }
  Variant Invoke(int32_t dispid, uint16_t, std::vector<Variant>&) override {
    if (dispid != 1) throw VariantError("Miembro desconocido");
    return Variant::I4(41);
  }
};

// Client-side object that bounces every call back to the server's Rebota.
class Eco : public IDispatchObject, public std::enable_shared_from_this<Eco> {
 public:
  int32_t GetIDOfName(std::string_view name) const override { return name == "Eco" ? 1 : -1; }
  Variant Invoke(int32_t, uint16_t, std::vector<Variant>&) override {
    std::vector<Variant> args = {Variant::Dispatch(shared_from_this())};
    return calc->Invoke(calc->GetIDOfName("Rebota"), DISPATCH_METHOD, args);
  }
  DispatchPtr calc;
};

// Server-side object.
class Calc : public IDispatchObject {
 public:
  explicit Calc(TDataBlockInterpreter* interpreter) : interpreter_(interpreter) {}
  int32_t GetIDOfName(std::string_view name) const override {
    static const char* kNames[] = {"Suma", "Duplica", "Llama", "EsMismo", "Registro", "Pregunta", "Rebota"};
    for (int i = 0; i < 7; ++i) {
      if (name == kNames[i]) return i + 1;
    }
    return -1;
  }
  Variant Invoke(int32_t dispid, uint16_t, std::vector<Variant>& args) override {
    switch (dispid) {
      case 1: return Variant::I4(args.at(0).ToInt32() + args.at(1).ToInt32());
      case 2: args.at(0).DerefMutable() = Variant(args.at(0).ToText() + args.at(0).ToText()); return Variant();
      case 3: {  // calls the caller's object back
        DispatchPtr other = args.at(0).ToDispatch();
        std::vector<Variant> none;
        return Variant::I4(other->Invoke(other->GetIDOfName("Valor"), DISPATCH_PROPERTYGET, none).ToInt32() + 1);
      }
      case 4: return Variant::Bool(args.at(0).ToDispatch().get() == this);
      case 5: {
        auto record = std::make_shared<RecordValue>("TProductInfo");
        record->Set("Nombre", Variant("Velmo"));
        record->Set("Version", Variant::I4(7));
        return Variant::Dispatch(record);
      }
      case 6: return Variant::I4(static_cast<int32_t>(interpreter_->RemoteGetAppServers().size()));
      case 7: {  // calls the caller's Eco, which calls Rebota again
        DispatchPtr other = args.at(0).ToDispatch();
        std::vector<Variant> none;
        return other->Invoke(other->GetIDOfName("Eco"), DISPATCH_METHOD, none);
      }
    }
    throw VariantError("Miembro desconocido");
  }

 private:
  TDataBlockInterpreter* interpreter_;
};

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry(RootKey::kClassesRoot).Write(std::string("CLSID\\") + kCalcClsid, "Sockets", RegValue::String("1"));
  }
  // Starts the server side on its own thread and the client side here.
  void Start(InterpreterOptions client_options, InterpreterOptions server_options) {
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    server_channel_ = std::make_unique<BlockChannel>(fd[1]);
    server_ = std::make_unique<TDataBlockInterpreter>(*server_channel_, server_options);
    server_channel_->SetInterpreter(server_.get());
    server_->SetObjectFactory([this](const std::string& clsid) -> DispatchPtr {
      return clsid == kCalcClsid ? std::make_shared<Calc>(server_.get()) : nullptr;
    });
    client_channel_ = std::make_unique<BlockChannel>(fd[0], BlockStreamLimits{}, 10000);
    client_ = std::make_unique<TDataBlockInterpreter>(*client_channel_, client_options);
    client_channel_->SetInterpreter(client_.get());
    server_thread_ = std::thread([this] {
      try {
        server_channel_->Serve();
      } catch (const std::exception& e) {
        server_error_ = e.what();
      }
    });
  }
  void TearDown() override {
    if (client_channel_) client_channel_->Close();
    if (server_thread_.joinable()) server_thread_.join();
    client_.reset();
    client_channel_.reset();
    server_.reset();
    server_channel_.reset();
    EXPECT_EQ(server_error_, "");
  }
  static InterpreterOptions Local() {
    InterpreterOptions options;
    options.local_extensions = true;
    return options;
  }
  Variant Call(const DispatchPtr& object, const char* name, std::vector<Variant> args) {
    return object->Invoke(object->GetIDOfName(name), DISPATCH_METHOD, args);
  }
  Variant CallByRef(const DispatchPtr& object, const char* name, Variant& target) {
    std::vector<Variant> args = {Variant::ByRef(&target)};
    return object->Invoke(object->GetIDOfName(name), DISPATCH_METHOD, args);
  }

  test::TempRoot root_;
  std::unique_ptr<BlockChannel> server_channel_, client_channel_;
  std::unique_ptr<TDataBlockInterpreter> server_, client_;
  std::thread server_thread_;
  std::string server_error_;
};

TEST_F(PairTest, CallsByNameWithReferencesCallbacksAndRecords) {
  Start(Local(), Local());
  DispatchPtr calc = client_->RemoteCreateObject(kCalcClsid);
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(Call(calc, "Suma", {Variant::I4(2), Variant::I4(40)}).ToInt32(), 42);
  EXPECT_EQ(calc->GetIDOfName("NoExiste"), -1);

  // A by-reference argument comes back with the callee's value.
  Variant text("ab");
  CallByRef(calc, "Duplica", text);
  EXPECT_EQ(text.ToText(), "abab");

  // An object of ours travels by reference and the server calls it back
  // while we wait; its reference is released when the server is done.
  auto contador = std::make_shared<Contador>();
  EXPECT_EQ(Call(calc, "Llama", {Variant::Dispatch(contador)}).ToInt32(), 42);
  EXPECT_EQ(client_->StoredObjects(), 0u);

  // The server's own object passed back arrives as the original.
  EXPECT_TRUE(Call(calc, "EsMismo", {Variant::Dispatch(calc)}).ToBool());

  // A record arrives as a value.
  Variant record = Call(calc, "Registro", {});
  auto* fields = dynamic_cast<RecordValue*>(record.ToDispatch().get());
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->Find("Nombre")->ToText(), "Velmo");
}

TEST_F(PairTest, WithoutTheExtensionsAProxyPassedBackIsAnotherObject) {
  Start({}, {});
  DispatchPtr calc = client_->RemoteCreateObject(kCalcClsid);
  EXPECT_FALSE(Call(calc, "EsMismo", {Variant::Dispatch(calc)}).ToBool());
  try {
    Call(calc, "Registro", {});
    ADD_FAILURE();
  } catch (const EInterpreterError& e) {
    EXPECT_STREQ(e.what(), "Unsupported variant type: 0024");
  }
}

TEST_F(PairTest, EndlessCallbacksAreCutAtTheNestingLimit) {
  Start(Local(), Local());
  auto eco = std::make_shared<Eco>();
  eco->calc = client_->RemoteCreateObject(kCalcClsid);
  std::vector<Variant> none;
  try {
    eco->Invoke(1, DISPATCH_METHOD, none);
    ADD_FAILURE();
  } catch (const AutomationError& e) {  // the peer's refusal, as it sent it
    EXPECT_STREQ(e.what(), "Demasiadas llamadas anidadas en la conexión");
  }
  // Both sides are back in step.
  EXPECT_EQ(Call(eco->calc, "Suma", {Variant::I4(1), Variant::I4(2)}).ToInt32(), 3);
  eco->calc.reset();
}

TEST_F(PairTest, SynchronousClientNeverExecutesRequestsOfTheServer) {
  InterpreterOptions synchronous;
  synchronous.synchronous = true;
  Start(synchronous, {});
  DispatchPtr calc = client_->RemoteCreateObject(kCalcClsid);
  try {
    Call(calc, "Pregunta", {});
    ADD_FAILURE();
  } catch (const AutomationError& e) {  // the peer's refusal, as it sent it
    EXPECT_STREQ(e.what(), "Esta conexión no atiende peticiones del otro extremo (acción 18)");
  }
  // The connection is still in step.
  EXPECT_EQ(Call(calc, "Suma", {Variant::I4(1), Variant::I4(1)}).ToInt32(), 2);
}

TEST_F(PairTest, ClassNotMarkedByTheCheckKeyIsNotAvailable) {
  Registry(RootKey::kClassesRoot).DeleteValue(std::string("CLSID\\") + kCalcClsid, "Sockets");
  Start({}, {});
  try {
    client_->RemoteCreateObject(kCalcClsid);
    ADD_FAILURE();
  } catch (const EInterpreterError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Object not available: ") + kCalcClsid);
  }
}

TEST_F(PairTest, LostConnectionKillsTheProxies) {
  Start(Local(), Local());
  DispatchPtr calc = client_->RemoteCreateObject(kCalcClsid);
  server_channel_->Close();  // the server goes away
  server_thread_.join();
  try {
    Call(calc, "Suma", {Variant::I4(1), Variant::I4(1)});
    ADD_FAILURE();
  } catch (const ESocketConnectionError& e) {
    EXPECT_STREQ(e.what(), "Error escribiendo en el socket");
  }
  EXPECT_FALSE(client_channel_->IsOpen());
  auto* proxy = dynamic_cast<TDataDispatch*>(calc.get());
  EXPECT_FALSE(proxy->IsAlive());
  std::vector<Variant> none;
  try {
    calc->Invoke(1, DISPATCH_METHOD, none);
    ADD_FAILURE();
  } catch (const EInterpreterError& e) {
    EXPECT_STREQ(e.what(), "El objeto remoto ya no está disponible: se perdió la conexión (objeto 0)");
  }
}

TEST(ChannelTest, GarbageFromThePeerClosesTheChannel) {
  SocketPair pair;
  int fd = pair.fd[0];
  pair.fd[0] = -1;
  BlockChannel channel(fd);
  TDataBlockInterpreter interpreter(channel);
  channel.SetInterpreter(&interpreter);
  pair.Send(Words({0x1234EE00, 0}));
  EXPECT_THROW(channel.ServeOne(1000), EDataBlockError);
  EXPECT_FALSE(channel.IsOpen());
  TDataBlock block(kRequestSignature | kActionGetAppServers);
  EXPECT_THROW(channel.SendRequest(block, true), ESocketConnectionError);
}

TEST(ChannelTest, AReplyThatNeverComesEndsTheWaitAndTheConnection) {
  SocketPair pair;
  int fd = pair.fd[0];
  pair.fd[0] = -1;
  BlockChannel channel(fd, {}, 50);
  TDataBlockInterpreter interpreter(channel);
  channel.SetInterpreter(&interpreter);
  try {
    interpreter.RemoteGetAppServers();
    ADD_FAILURE();
  } catch (const EInterpreterError& e) {
    EXPECT_STREQ(e.what(), "Expected return value not received");
  }
  EXPECT_FALSE(channel.IsOpen());
}

}  // namespace
}  // namespace orvex
