#include "platform/automation/dispatch_object.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvex {
namespace {

// A small class with a method, a read-write property, a by-reference
// argument and a member that fails.
class Counter : public AutomationObject {
 public:
  std::string ClassName() const override { return "TCounter"; }
  int32_t value = 0;

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        Method<Counter>("Add", 1,
                        [](Counter& self, std::vector<Variant>& args) {
                          self.value += Argument(args, 0).Deref().ToInt32();
                          return Variant(self.value);
                        }),
        PropertyGet<Counter>("Value", 2, [](Counter& self, auto&) { return Variant(self.value); }),
        PropertyPut<Counter>("Value", 2,
                             [](Counter& self, std::vector<Variant>& args) {
                               self.value = Argument(args, 0).ToInt32();
                               return Variant();
                             }),
        Method<Counter>("Swap", 3,
                        [](Counter& self, std::vector<Variant>& args) {
                          Variant old(self.value);
                          self.value = Argument(args, 0).Deref().ToInt32();
                          Argument(args, 0).DerefMutable() = old;
                          return Variant(true);
                        }),
        Method<Counter>("Fail", 4,
                        [](Counter&, std::vector<Variant>&) -> Variant {
                          throw std::runtime_error("No se pudo sumar (CNT001)");
                        }),
        Method<Counter>("Denied", 5,
                        [](Counter&, std::vector<Variant>&) -> Variant {
                          throw AutomationError(kHrAccessDenied, "Acceso denegado");
                        }),
        Method<Counter>("Crash", 6, [](Counter&, std::vector<Variant>&) -> Variant { throw 42; }),
    };
    return table;
  }
};

TEST(DispatchObject, MembersByNameAndId) {
  auto counter = std::make_shared<Counter>();
  EXPECT_EQ(counter->GetIDOfName("add"), 1);
  EXPECT_EQ(counter->GetIDOfName("VALUE"), 2);
  EXPECT_EQ(counter->GetIDOfName("Nothing"), -1);

  EXPECT_EQ(CallByName(*counter, "Add", DISPATCH_METHOD, {Variant(5)}).ToInt32(), 5);
  CallByName(*counter, "Value", DISPATCH_PROPERTYPUT, {Variant(40)});
  EXPECT_EQ(CallByName(*counter, "Value", DISPATCH_PROPERTYGET).ToInt32(), 40);
  // Late-bound callers often ask for "method or read".
  EXPECT_EQ(CallByName(*counter, "Value", DISPATCH_METHOD | DISPATCH_PROPERTYGET).ToInt32(), 40);
}

TEST(DispatchObject, ByReferenceArgumentIsWritten) {
  auto counter = std::make_shared<Counter>();
  counter->value = 7;
  Variant slot(3);
  std::vector<Variant> args{Variant::ByRef(&slot)};
  EXPECT_TRUE(counter->Invoke(3, DISPATCH_METHOD, args).ToBool());
  EXPECT_EQ(slot.ToInt32(), 7);
  EXPECT_EQ(counter->value, 3);
}

TEST(DispatchObject, SafeCallTurnsExceptionsIntoTheCallsError) {
  auto counter = std::make_shared<Counter>();
  struct Case {
    std::string member;
    uint16_t flags;
    int32_t code;
    std::string text;
  } cases[] = {
      {"Fail", DISPATCH_METHOD, kHrUnexpected, "No se pudo sumar (CNT001)"},
      {"Denied", DISPATCH_METHOD, kHrAccessDenied, "Acceso denegado"},
      {"Crash", DISPATCH_METHOD, kHrUnexpected, "Excepción desconocida en TCounter.Crash"},
      {"Add", DISPATCH_METHOD, kHrBadParamCount, "Número de argumentos incorrecto"},
      {"Add", DISPATCH_PROPERTYPUT, kHrMemberNotFound, "Miembro no encontrado (1) en TCounter"},
      {"Missing", DISPATCH_METHOD, kHrUnknownName, "Nombre desconocido: Missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    try {
      CallByName(*counter, c.member, c.flags);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(DispatchObject, LiveObjectCountAndLastRelease) {
  int releases = 0;
  SetLastObjectReleasedHandler([&] { ++releases; });
  int before = LiveObjectCount();
  ASSERT_EQ(before, 0);
  {
    DispatchPtr a = std::make_shared<Counter>();
    DispatchPtr b = std::make_shared<Counter>();
    DispatchPtr a2 = a;  // one more reference, not one more object
    EXPECT_EQ(LiveObjectCount(), 2);
    a.reset();
    b.reset();
    EXPECT_EQ(LiveObjectCount(), 1);
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(LiveObjectCount(), 0);
  EXPECT_EQ(releases, 1);
  SetLastObjectReleasedHandler({});
}

}  // namespace
}  // namespace orvex
