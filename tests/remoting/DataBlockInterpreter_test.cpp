// Requests and answers of TDataBlockInterpreter as golden blocks, written by
// hand: what each request puts on the wire, how each reply is read, and how
// each request of the peer is answered.
#include "remoting/DataBlockInterpreter.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "remoting/block_stream.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/dispatch_object.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

struct Golden {
  Bytes bytes;
  Golden& W(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Golden& B(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  // UTF-8 text as UTF-16LE code units.
  Golden& Wide(std::u16string_view s) {
    for (char16_t c : s) B({static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
    return *this;
  }
  Golden& Int(uint32_t v) { return W(3).W(v); }
  Golden& Text(std::string_view s) {
    std::u16string wide = Utf8ToUtf16(s);
    return W(8).W(static_cast<uint32_t>(wide.size())).Wide(wide);
  }
  Golden& True() { return W(11).B({0xFF, 0xFF}); }
};

// A packet: signature, the length written by hand, payload.
Bytes Packet(uint32_t signature, uint32_t length, const Golden& payload) {
  Golden g;
  g.W(signature).W(length);
  g.bytes.insert(g.bytes.end(), payload.bytes.begin(), payload.bytes.end());
  return g.bytes;
}

TDataBlock BlockOf(const Bytes& packet) {
  TDataBlock block;
  block.LoadPacket(packet.data(), packet.size(), true);
  return block;
}

// Records what the interpreter sends and answers waits with scripted replies.
class ScriptedSender : public ISendDataBlock {
 public:
  std::optional<TDataBlock> SendRequest(TDataBlock& block, bool wait) override {
    auto stream = block.GetStream();
    sent.emplace_back(stream.begin(), stream.end());
    waited.push_back(wait);
    if (!wait) return std::nullopt;
    if (replies.empty()) return std::nullopt;
    TDataBlock reply = BlockOf(replies.front());
    replies.pop_front();
    return reply;
  }
  std::vector<Bytes> sent;
  std::vector<bool> waited;
  std::deque<Bytes> replies;
};

// A small automation object: Suma(a, b), Duplica(ByRef x), Falla(), Valor.
class Calc : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override {
    if (name == "Suma") return 1;
    if (name == "Duplica") return 2;
    if (name == "Falla") return 3;
    if (name == "Valor") return 4;
    if (name == "NoRegistrada") return 5;
    if (name == "SinCodigo") return 6;
    if (name == "Reenvia") return 7;
    if (name == "DosArgumentos") return 8;
    return -1;
  }
  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) override {
    calls++;
    switch (dispid) {
      case 1: return Variant::I4(args.at(0).ToInt32() + args.at(1).ToInt32());
      case 2: args.at(0).DerefMutable() = Variant::I4(args.at(0).ToInt32() * 2); return Variant();
      case 3: throw std::runtime_error("Fallo interno");
      case 4:
        if (flags & DISPATCH_PROPERTYPUT) {
          value = args.back().ToInt32();
          return Variant();
        }
        return Variant::I4(value);
      case 5: throw AutomationError(kHrClassNotRegistered, "Clase no registrada: Srv.Nada");
      case 6: throw AutomationError(0, "Sin código");
      case 7: {
        // Reenvia(object): calls object.Falla; its error goes on as it came.
        std::vector<Variant> none;
        DispatchPtr other = args.at(0).Deref().ToDispatch();
        return other->Invoke(other->GetIDOfName("Falla"), DISPATCH_METHOD, none);
      }
      case 8: return Argument(args, 1);
    }
    // What the automation runtime answers for an ID it does not know.
    throw AutomationError(kHrMemberNotFound,
                          "Miembro no encontrado (" + std::to_string(dispid) + ")");
  }
  int calls = 0;
  int32_t value = 0;
};

class InterpreterTest : public ::testing::Test {
 protected:
  ScriptedSender sender_;
  TDataBlockInterpreter interpreter_{sender_};

  // A proxy for the peer's object 3, as a create request would give it.
  DispatchPtr RemoteObject() {
    sender_.replies.push_back(Packet(0xDB04, 12, Golden().W(9).W(4).W(3)));
    DispatchPtr proxy = interpreter_.RemoteCreateObject("Srv.App");
    sender_.sent.clear();
    sender_.waited.clear();
    return proxy;
  }
  // Hands `block` to the interpreter and returns the single answer it sent.
  Bytes Answer(const Bytes& request) {
    TDataBlock block = BlockOf(request);
    size_t before = sender_.sent.size();
    interpreter_.HandleBlock(block);
    EXPECT_EQ(sender_.sent.size(), before + 1);
    EXPECT_FALSE(sender_.waited.back());
    return sender_.sent.back();
  }
  std::string ErrorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
};

// ---------------------------------------------------------------- requests

TEST_F(InterpreterTest, CreateObjectRequestAndReply) {
  sender_.replies.push_back(Packet(0xDB04, 12, Golden().W(9).W(4).W(3)));
  DispatchPtr proxy = interpreter_.RemoteCreateObject("Srv.App");
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0], Packet(0xDA04, 22, Golden().Text("Srv.App")));
  EXPECT_TRUE(sender_.waited[0]);
  auto* remote = dynamic_cast<TDataDispatch*>(proxy.get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Index(), 3);
  EXPECT_EQ(remote->GetTypeInfoCount(), 0);
  EXPECT_EQ(interpreter_.LiveProxies(), 1u);

  // Destroying the proxy releases the remote object without waiting.
  proxy.reset();
  remote = nullptr;
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_EQ(sender_.sent[1], Packet(0xDA05, 8, Golden().Int(3)));
  EXPECT_FALSE(sender_.waited[1]);
  EXPECT_EQ(interpreter_.LiveProxies(), 0u);
}

TEST_F(InterpreterTest, NameLookUp) {
  DispatchPtr proxy = RemoteObject();
  sender_.replies.push_back(Packet(0xDB03, 16, Golden().Int(0).Int(7)));
  EXPECT_EQ(proxy->GetIDOfName("Suma"), 7);
  EXPECT_EQ(sender_.sent[0], Packet(0xDA03, 24, Golden().Int(3).Text("Suma")));

  sender_.replies.push_back(Packet(0xDB03, 8, Golden().Int(0x80020006)));
  EXPECT_EQ(proxy->GetIDOfName("Nada"), -1);
}

TEST_F(InterpreterTest, LookUpOfSeveralNamesIsNotImplementedAndSendsNothing) {
  std::vector<int32_t> ids;
  EXPECT_EQ(interpreter_.RemoteGetIDsOfNames(3, {"Uno", "Dos"}, ids), kENotImpl);
  EXPECT_EQ(interpreter_.RemoteGetIDsOfNames(3, {}, ids), kENotImpl);
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(InterpreterTest, InvokeWithReferenceArgumentAndResult) {
  DispatchPtr proxy = RemoteObject();
  Variant counter = Variant::I4(1);
  std::vector<Variant> args = {Variant("x"), Variant::ByRef(&counter)};
  sender_.replies.push_back(
      Packet(0xDB02, 32, Golden().Int(0).W(0x4000).Int(2).Text("ok")));
  Variant result = proxy->Invoke(7, DISPATCH_METHOD, args);
  // Arguments travel in the platform's order: last argument first.
  EXPECT_EQ(sender_.sent[0],
            Packet(0xDA02, 68,
                   Golden().Int(3).Int(7).Int(1).True().Int(2).Int(0).W(0x4000).Int(1).Text("x")));
  EXPECT_EQ(result.ToText(), "ok");
  EXPECT_EQ(counter.ToInt32(), 2);
}

TEST_F(InterpreterTest, PropertyPutNamesItsValue) {
  DispatchPtr proxy = RemoteObject();
  std::vector<Variant> args = {Variant::I4(9)};
  sender_.replies.push_back(Packet(0xDB02, 12, Golden().Int(0).W(0)));
  proxy->Invoke(4, DISPATCH_PROPERTYPUT, args);
  EXPECT_EQ(sender_.sent[0],
            Packet(0xDA02, 62,
                   Golden().Int(3).Int(4).Int(4).True().Int(1).Int(1).Int(0xFFFFFFFD).Int(9)));
}

TEST_F(InterpreterTest, RemoteFailuresBecomeErrors) {
  DispatchPtr proxy = RemoteObject();
  std::vector<Variant> none;
  // A remote exception: its error code and description; a code that is no
  // failure code stands for the exception itself; another failing HRESULT.
  struct Case {
    Bytes reply;
    int32_t code;
    std::string text;
  } cases[] = {
      {Packet(0xDB02, 38, Golden().Int(0x80020009).Int(0x80004005).Text("Fallo").W(0)), kHrFail, "Fallo"},
      {Packet(0xDB02, 38, Golden().Int(0x80020009).Int(0x80040154).Text("Nada!").W(0)), kHrClassNotRegistered,
       "Nada!"},
      {Packet(0xDB02, 38, Golden().Int(0x80020009).Int(0).Text("Fallo").W(0)), kHrException, "Fallo"},
      {Packet(0xDB02, 12, Golden().Int(0x80020003).W(0)), kHrMemberNotFound,
       "Error 80020003 en la llamada al objeto remoto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sender_.replies.push_back(c.reply);
    try {
      proxy->Invoke(1, DISPATCH_METHOD, none);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }

  sender_.replies.push_back(Packet(0xDB01, 32, Golden().Text("Sin servidor")));
  EXPECT_EQ(ErrorOf([&] { proxy->Invoke(1, DISPATCH_METHOD, none); }), "Sin servidor");

  // No reply at all, and a reply to another request.
  EXPECT_EQ(ErrorOf([&] { proxy->Invoke(1, DISPATCH_METHOD, none); }), "Expected return value not received");
  sender_.replies.push_back(Packet(0xDB03, 8, Golden().Int(0)));
  EXPECT_EQ(ErrorOf([&] { proxy->Invoke(1, DISPATCH_METHOD, none); }), "Invalid data packet");
  // A reply that lies about a length.
  sender_.replies.push_back(Packet(0xDB02, 16, Golden().Int(0).W(8).W(1000)));
  EXPECT_EQ(ErrorOf([&] { proxy->Invoke(1, DISPATCH_METHOD, none); }), "Invalid data packet");
}

TEST_F(InterpreterTest, ApplicationServerList) {
  sender_.replies.push_back(
      Packet(0xDB12, 52, Golden().W(0x2008).W(1).W(0).W(1).Text("A.Srv").Text("B.Srv")));
  EXPECT_EQ(interpreter_.RemoteGetAppServers(), (std::vector<std::string>{"A.Srv", "B.Srv"}));
  EXPECT_EQ(sender_.sent[0], Packet(0xDA12, 0, Golden()));
  sender_.replies.push_back(Packet(0xDB12, 4, Golden().W(1)));
  EXPECT_TRUE(interpreter_.RemoteGetAppServers().empty());
}

TEST_F(InterpreterTest, DeadProxiesSendNothingAndFailClearly) {
  DispatchPtr proxy = RemoteObject();
  interpreter_.ConnectionLost();
  std::vector<Variant> none;
  EXPECT_EQ(ErrorOf([&] { proxy->Invoke(1, DISPATCH_METHOD, none); }),
            "El objeto remoto ya no está disponible: se perdió la conexión (objeto 3)");
  EXPECT_EQ(ErrorOf([&] { proxy->GetIDOfName("Suma"); }),
            "El objeto remoto ya no está disponible: se perdió la conexión (objeto 3)");
  proxy.reset();
  EXPECT_TRUE(sender_.sent.empty());

  // Proxies of the new connection work as before.
  DispatchPtr fresh = RemoteObject();
  EXPECT_EQ(interpreter_.LiveProxies(), 1u);
  fresh.reset();
  EXPECT_EQ(sender_.sent.size(), 1u);
}

TEST(InterpreterLifetimeTest, ProxyOutlivingItsInterpreterSendsNothing) {
  ScriptedSender sender;
  DispatchPtr proxy;
  {
    TDataBlockInterpreter interpreter(sender);
    sender.replies.push_back(Packet(0xDB04, 12, Golden().W(9).W(4).W(3)));
    proxy = interpreter.RemoteCreateObject("Srv.App");
  }
  size_t sent = sender.sent.size();
  proxy.reset();
  EXPECT_EQ(sender.sent.size(), sent);
}

// ---------------------------------------------------------------- answers

TEST_F(InterpreterTest, AnswersInvokeWithReferencesAndResult) {
  auto calc = std::make_shared<Calc>();
  ASSERT_EQ(interpreter_.StoreObject(calc), 0);
  // Suma(2, 5): arguments on the wire last first.
  EXPECT_EQ(Answer(Packet(0xDA02, 62, Golden().Int(0).Int(1).Int(1).True().Int(2).Int(0).Int(5).Int(2))),
            Packet(0xDB02, 16, Golden().Int(0).Int(7)));
  // Duplica(ByRef 21) as a by-reference variant and as a typed reference.
  EXPECT_EQ(Answer(Packet(0xDA02, 58, Golden().Int(0).Int(2).Int(1).True().Int(1).Int(0).W(0x4000).Int(21))),
            Packet(0xDB02, 24, Golden().Int(0).W(0x4000).Int(42).W(0)));
  EXPECT_EQ(Answer(Packet(0xDA02, 54, Golden().Int(0).Int(2).Int(1).True().Int(1).Int(0).W(0x4003).W(21))),
            Packet(0xDB02, 20, Golden().Int(0).W(0x4003).W(42).W(0)));
  // A property put with its named value.
  EXPECT_EQ(Answer(Packet(0xDA02, 62,
                          Golden().Int(0).Int(4).Int(4).True().Int(1).Int(1).Int(0xFFFFFFFD).Int(9))),
            Packet(0xDB02, 12, Golden().Int(0).W(0)));
  EXPECT_EQ(calc->value, 9);
}

TEST_F(InterpreterTest, AnswersAnExceptionWithItsDescription) {
  interpreter_.StoreObject(std::make_shared<Calc>());
  EXPECT_EQ(Answer(Packet(0xDA02, 46, Golden().Int(0).Int(3).Int(1).True().Int(0).Int(0))),
            Packet(0xDB02, 54, Golden().Int(0x80020009).Int(0x80004005).Text("Fallo interno").W(0)));
  // An AutomationError sends its own code in the same field; one without a
  // failure code sends E_FAIL.
  EXPECT_EQ(Answer(Packet(0xDA02, 46, Golden().Int(0).Int(5).Int(1).True().Int(0).Int(0))),
            Packet(0xDB02, 86,
                   Golden().Int(0x80020009).Int(0x80040154).Text("Clase no registrada: Srv.Nada").W(0)));
  EXPECT_EQ(Answer(Packet(0xDA02, 46, Golden().Int(0).Int(6).Int(1).True().Int(0).Int(0))),
            Packet(0xDB02, 48, Golden().Int(0x80020009).Int(0x80004005).Text("Sin código").W(0)));
  // Named arguments other than the put value are not supported.
  EXPECT_EQ(Answer(Packet(0xDA02, 62, Golden().Int(0).Int(1).Int(1).True().Int(1).Int(1).Int(5).Int(1))),
            Packet(0xDB02, 12, Golden().Int(0x80020007).W(0)));
}

// What the dispatch refuses before a member runs is the invoke's own result,
// as an unknown name is; only a member's exception is DISP_E_EXCEPTION.
TEST_F(InterpreterTest, AnswersARefusedCallWithItsOwnResultCode) {
  auto calc = std::make_shared<Calc>();
  interpreter_.StoreObject(calc);
  struct Case {
    const char* name;
    int32_t dispid;
    Bytes reply;
  } cases[] = {
      {"unknown dispatch ID", 99, Packet(0xDB02, 12, Golden().Int(0x80020003).W(0))},
      {"too few arguments", 8, Packet(0xDB02, 12, Golden().Int(0x8002000E).W(0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t dispid = static_cast<uint32_t>(c.dispid);
    EXPECT_EQ(Answer(Packet(0xDA02, 46, Golden().Int(0).Int(dispid).Int(1).True().Int(0).Int(0))),
              c.reply);
  }
  // Without a result wanted, the code alone.
  const Golden no_result = Golden().Int(0).Int(99).Int(1).W(11).B({0, 0}).Int(0).Int(0);
  EXPECT_EQ(Answer(Packet(0xDA02, 46, no_result)), Packet(0xDB02, 8, Golden().Int(0x80020003)));
}

TEST_F(InterpreterTest, AnswersNameLookUp) {
  interpreter_.StoreObject(std::make_shared<Calc>());
  EXPECT_EQ(Answer(Packet(0xDA03, 30, Golden().Int(0).Text("Duplica"))),
            Packet(0xDB03, 16, Golden().Int(0).Int(2)));
  EXPECT_EQ(Answer(Packet(0xDA03, 24, Golden().Int(0).Text("Otro"))),
            Packet(0xDB03, 8, Golden().Int(0x80020006)));
}

TEST_F(InterpreterTest, ErrorsWhileAnsweringGoBackAsErrorReplies) {
  struct Case {
    Bytes request;
    std::string text;
  };
  const Case cases[] = {
      {Packet(0xDA33, 0, Golden()), "Invalid action received: 51"},
      {Packet(0xDA03, 24, Golden().Int(8).Text("Suma")), "No existe el objeto 8 en esta conexión"},
      {Packet(0xDA03, 10, Golden().Int(0).B({8, 0})), "Invalid data packet"},
      {Packet(0xDA02, 46, Golden().Int(0).Int(1).Int(1).True().Int(0x7FFFFFFF).Int(0)), "Invalid data packet"},
      {Packet(0xDA02, 8, Golden().W(13).W(0)), "Unsupported variant type: 000D"},
  };
  for (const Case& c : cases) {
    Bytes text = Golden().Text(c.text).bytes;
    Bytes expected = Packet(0xDB01, static_cast<uint32_t>(text.size()), Golden{text});
    EXPECT_EQ(Answer(c.request), expected) << c.text;
  }
}

TEST_F(InterpreterTest, ErrorReplyRaisesItsMessage) {
  TDataBlock block = BlockOf(Packet(0xDB01, 18, Golden().Text("Caido")));
  EXPECT_EQ(ErrorOf([&] { interpreter_.HandleBlock(block); }), "Caido");
  TDataBlock stray = BlockOf(Packet(0xDB02, 8, Golden().Int(0)));
  EXPECT_EQ(ErrorOf([&] { interpreter_.HandleBlock(stray); }), "Respuesta inesperada recibida (acción 2)");
  EXPECT_TRUE(sender_.sent.empty());
}

class CustomInterpreter : public TDataBlockInterpreter {
 public:
  using TDataBlockInterpreter::TDataBlockInterpreter;
  std::vector<uint8_t> seen;

 protected:
  bool DoCustomAction(uint8_t action, TDataBlock&) override {
    seen.push_back(action);
    return action == 0x20;
  }
};

TEST(InterpreterHookTest, CustomActionsAreOfferedToTheHookFirst) {
  ScriptedSender sender;
  CustomInterpreter interpreter(sender);
  TDataBlock known = BlockOf(Packet(0xDA20, 0, Golden()));
  interpreter.HandleBlock(known);
  EXPECT_TRUE(sender.sent.empty());
  TDataBlock unknown = BlockOf(Packet(0xDA21, 0, Golden()));
  interpreter.HandleBlock(unknown);
  EXPECT_EQ(interpreter.seen, (std::vector<uint8_t>{0x20, 0x21}));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0], Packet(0xDB01, 62, Golden().Text("Invalid action received: 33")));
}

TEST_F(InterpreterTest, FreeClearsTheSlotAndAnswersNothing) {
  for (int i = 0; i < 11; ++i) EXPECT_EQ(interpreter_.StoreObject(std::make_shared<Calc>()), i);
  EXPECT_EQ(interpreter_.ObjectSlots(), 11u);
  // A full table grows so that its high bound is the new index + 10.
  EXPECT_EQ(interpreter_.StoreObject(std::make_shared<Calc>()), 11);
  EXPECT_EQ(interpreter_.ObjectSlots(), 22u);

  TDataBlock last = BlockOf(Packet(0xDA05, 8, Golden().Int(11)));
  interpreter_.HandleBlock(last);
  TDataBlock first = BlockOf(Packet(0xDA05, 8, Golden().Int(0)));
  interpreter_.HandleBlock(first);
  TDataBlock outside = BlockOf(Packet(0xDA05, 8, Golden().Int(500)));
  interpreter_.HandleBlock(outside);
  TDataBlock garbage = BlockOf(Packet(0xDA05, 2, Golden().B({1, 2})));
  interpreter_.HandleBlock(garbage);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(interpreter_.GetObject(11), nullptr);
  EXPECT_EQ(interpreter_.StoredObjects(), 10u);
  EXPECT_EQ(interpreter_.StoreObject(std::make_shared<Calc>()), 0);  // first empty slot
}

TEST_F(InterpreterTest, ServerListsAnswerNullWhenEmpty) {
  interpreter_.SetServerLister([](uint8_t action) {
    return action == kActionGetAppServers ? std::vector<std::string>{"Srv.App"} : std::vector<std::string>{};
  });
  EXPECT_EQ(Answer(Packet(0xDA12, 0, Golden())),
            Packet(0xDB12, 38, Golden().W(0x2008).W(1).W(0).W(0).Text("Srv.App")));
  EXPECT_EQ(Answer(Packet(0xDA10, 0, Golden())), Packet(0xDB10, 4, Golden().W(1)));
}

// ---------------------------------------------------------------- the check key

constexpr const char* kCalcClsid = "{6E1D2A40-0C3B-4B8E-9F21-3A5D7C9E1B02}";

class CheckKeyTest : public InterpreterTest {
 protected:
  void SetUp() override {
    Registry classes(RootKey::kClassesRoot);
    classes.Write("Test.Calc\\CLSID", "", RegValue::String(kCalcClsid));
    classes.Write(std::string("CLSID\\") + kCalcClsid + "\\ProgID", "", RegValue::String("Test.Calc"));
    interpreter_.SetObjectFactory([this](const std::string& clsid) -> DispatchPtr {
      created.push_back(clsid);
      return std::make_shared<Calc>();
    });
  }
  void Allow(const char* value) {
    Registry(RootKey::kClassesRoot).Write(std::string("CLSID\\") + kCalcClsid, "Sockets", RegValue::String(value));
  }
  Bytes CreateRequest(std::string_view name) {
    return Packet(0xDA04, static_cast<uint32_t>(8 + 2 * name.size()), Golden().Text(name));
  }
  Bytes NotAvailable(std::string_view what) {
    Bytes text = Golden().Text("Object not available: " + std::string(what)).bytes;
    return Packet(0xDB01, static_cast<uint32_t>(text.size()), Golden{text});
  }

  test::TempRoot root_;
  std::vector<std::string> created;
};

TEST_F(CheckKeyTest, ClassWithoutTheCheckValueIsRefused) {
  EXPECT_EQ(Answer(CreateRequest("Test.Calc")), NotAvailable(kCalcClsid));
  Allow("0");
  EXPECT_EQ(Answer(CreateRequest(kCalcClsid)), NotAvailable(kCalcClsid));
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(interpreter_.StoredObjects(), 0u);
}

TEST_F(CheckKeyTest, ClassMarkedByTheCheckKeyIsCreated) {
  Allow("1");
  EXPECT_EQ(Answer(CreateRequest("Test.Calc")), Packet(0xDB04, 12, Golden().W(9).W(4).W(0)));
  EXPECT_EQ(Answer(CreateRequest(kCalcClsid)), Packet(0xDB04, 12, Golden().W(9).W(4).W(1)));
  EXPECT_EQ(created, (std::vector<std::string>{kCalcClsid, kCalcClsid}));
  // Listed among the servers the check key marks.
  EXPECT_EQ(Answer(Packet(0xDA10, 0, Golden())),
            Packet(0xDB10, 42, Golden().W(0x2008).W(1).W(0).W(0).Text("Test.Calc")));
}

TEST_F(CheckKeyTest, NamesThatAreNotClassesAreRefused) {
  Allow("1");
  EXPECT_EQ(Answer(CreateRequest("Nadie.Sabe")), NotAvailable("Nadie.Sabe"));
  EXPECT_EQ(Answer(CreateRequest("Test.Calc\\CLSID")), NotAvailable("Test.Calc\\CLSID"));
  EXPECT_EQ(Answer(CreateRequest("{not-a-guid}")), NotAvailable("{not-a-guid}"));
  EXPECT_TRUE(created.empty());
}

// ---------------------------------------------------------------- synchronous mode

TEST(SynchronousModeTest, RequestsOfThePeerAreNeverExecuted) {
  ScriptedSender sender;
  InterpreterOptions options;
  options.synchronous = true;
  TDataBlockInterpreter interpreter(sender, options);
  auto calc = std::make_shared<Calc>();
  // Stored by hand: a synchronous side never hands out objects itself.
  interpreter.StoreObject(calc);

  TDataBlock invoke = BlockOf(Packet(0xDA02, 62, Golden().Int(0).Int(1).Int(1).True().Int(2).Int(0).Int(5).Int(2)));
  interpreter.HandleBlock(invoke);
  ASSERT_EQ(sender.sent.size(), 1u);
  Bytes text = Golden().Text("Esta conexión no atiende peticiones del otro extremo (acción 2)").bytes;
  EXPECT_EQ(sender.sent[0], Packet(0xDB01, static_cast<uint32_t>(text.size()), Golden{text}));
  EXPECT_EQ(calc->calls, 0);

  TDataBlock release = BlockOf(Packet(0xDA05, 8, Golden().Int(0)));
  interpreter.HandleBlock(release);
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(interpreter.GetObject(0), calc);

  TDataBlock out;
  try {
    interpreter.WriteVariant(out, Variant::Dispatch(std::make_shared<Calc>()));
    ADD_FAILURE();
  } catch (const EInterpreterError& e) {
    EXPECT_STREQ(e.what(), "Esta conexión no admite pasar objetos locales (IDispatchObject)");
  }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Every request cut short anywhere inside its payload is answered with an
// error reply, and the object is never called.
TEST(InterpreterCutShortTest, EveryPrefixOfAnInvokeIsRefused) {
  Golden payload = Golden().Int(0).Int(2).Int(1).True().Int(2).Int(0).W(0x4000).Text("ab").Text("x");
  for (size_t cut = 0; cut < payload.bytes.size(); ++cut) {
    ScriptedSender sender;
    TDataBlockInterpreter interpreter(sender);
    auto calc = std::make_shared<Calc>();
    interpreter.StoreObject(calc);
    Golden prefix;
    prefix.bytes.assign(payload.bytes.begin(), payload.bytes.begin() + static_cast<long>(cut));
    TDataBlock block = BlockOf(Packet(0xDA02, static_cast<uint32_t>(cut), prefix));
    interpreter.HandleBlock(block);
    ASSERT_EQ(sender.sent.size(), 1u) << cut;
    EXPECT_EQ(sender.sent[0], Packet(0xDB01, 46, Golden().Text("Invalid data packet"))) << cut;
    EXPECT_EQ(calc->calls, 0) << cut;
  }
}

// Bytes changed at random in a valid request never crash the answering side:
// it answers, with a reply or an error reply.
TEST(InterpreterCutShortTest, ScrambledRequestsAreAnsweredNotCrashedOn) {
  Golden payload = Golden().Int(0).Int(1).Int(1).True().Int(2).Int(0)
                       .W(0x200C).W(1).W(0).W(1).Int(5).Text("x").Int(2);
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = payload.bytes;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1103515245 + 12345;
      bytes[(seed >> 8) % bytes.size()] = static_cast<uint8_t>(seed >> 16);
    }
    ScriptedSender sender;
    TDataBlockInterpreter interpreter(sender);
    interpreter.StoreObject(std::make_shared<Calc>());
    TDataBlock block = BlockOf(Packet(0xDA02, static_cast<uint32_t>(bytes.size()), Golden{bytes}));
    interpreter.HandleBlock(block);
    ASSERT_EQ(sender.sent.size(), 1u) << round;
  }
}

// An object of the client that refuses every call with a code of its own.
class Refuser : public IDispatchObject {
 public:
  int32_t GetIDOfName(std::string_view name) const override { return name == "Falla" ? 1 : -1; }
  Variant Invoke(int32_t, uint16_t, std::vector<Variant>&) override {
    throw AutomationError(kHrAccessDenied, "Acceso denegado");
  }
};

// Two interpreters over a real TCP connection on the loopback, as a client
// and the application server talk (no extensions of the local channel): the
// error codes travel in the fields the invoke reply always had.
class TcpPairTest : public ::testing::Test {
 protected:
  static constexpr const char* kCalcGuid = "{3D6A1B2C-4E5F-4A7B-8C9D-0E1F2A3B4C5D}";

  void SetUp() override {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(server, 0);

    InterpreterOptions options;
    options.check_key.clear();
    server_channel_ = std::make_unique<BlockChannel>(server);
    server_ = std::make_unique<TDataBlockInterpreter>(*server_channel_, options);
    server_channel_->SetInterpreter(server_.get());
    server_->SetObjectFactory([](const std::string&) { return std::make_shared<Calc>(); });
    client_channel_ = std::make_unique<BlockChannel>(client, BlockStreamLimits{}, 10000);
    client_ = std::make_unique<TDataBlockInterpreter>(*client_channel_, options);
    client_channel_->SetInterpreter(client_.get());
    server_thread_ = std::thread([this] {
      try {
        server_channel_->Serve();
      } catch (...) {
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
  }
  // The code and text of the AutomationError a call throws.
  static std::pair<int32_t, std::string> Failure(const DispatchPtr& object, const char* name,
                                                 std::vector<Variant> args = {}) {
    try {
      object->Invoke(object->GetIDOfName(name), DISPATCH_METHOD, args);
    } catch (const AutomationError& e) {
      return {e.code(), e.what()};
    } catch (const std::exception& e) {
      return {0, std::string("(otro error) ") + e.what()};
    }
    return {0, "(sin error)"};
  }

  std::unique_ptr<BlockChannel> server_channel_, client_channel_;
  std::unique_ptr<TDataBlockInterpreter> server_, client_;
  std::thread server_thread_;
};

TEST_F(TcpPairTest, ErrorCodesTravelBothWays) {
  DispatchPtr calc = client_->RemoteCreateObject(kCalcGuid);
  ASSERT_NE(calc, nullptr);
  using Result = std::pair<int32_t, std::string>;
  // A member of the server that fails: with its own code, or E_FAIL.
  EXPECT_EQ(Failure(calc, "NoRegistrada"), Result(kHrClassNotRegistered, "Clase no registrada: Srv.Nada"));
  EXPECT_EQ(Failure(calc, "Falla"), Result(kHrFail, "Fallo interno"));
  // The server calls an object of ours back; our code reaches the server's
  // member, which lets it go on to us.
  auto refuser = std::make_shared<Refuser>();
  EXPECT_EQ(Failure(calc, "Reenvia", {Variant::Dispatch(refuser)}),
            Result(kHrAccessDenied, "Acceso denegado"));
  // A dispatch ID the server's object does not know: the invoke's own code.
  std::vector<Variant> none;
  try {
    calc->Invoke(99, DISPATCH_METHOD, none);
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.code(), kHrMemberNotFound);
  }
  // The connection is still in step.
  std::vector<Variant> args = {Variant::I4(2), Variant::I4(3)};
  EXPECT_EQ(calc->Invoke(calc->GetIDOfName("Suma"), DISPATCH_METHOD, args).ToInt32(), 5);
}

}  // namespace
}  // namespace orvex
