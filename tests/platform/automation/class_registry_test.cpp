#include "platform/automation/class_registry.h"

#include <gtest/gtest.h>

#include "platform/automation/dispatch_object.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

class Named : public AutomationObject {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string ClassName() const override { return name_; }

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        PropertyGet<Named>("Name", 1, [](Named& self, auto&) { return Variant(self.name_); })};
    return table;
  }

 private:
  std::string name_;
};

constexpr const char* kLogOnId = "{B5F86F1A-609D-11D3-8B43-0060672DAAA7}";
constexpr const char* kUserId = "{B5F86F0B-609D-11D3-8B43-0060672DAAA7}";
constexpr const char* kMarkId = "{B5F86F0C-609D-11D3-8B43-0060672DAAA7}";
constexpr const char* kAbstractId = "{B5F86F0D-609D-11D3-8B43-0060672DAAA7}";

std::vector<ClassInfo> TestClasses() {
  return {
      {"Prueba.LogOn", kLogOnId, "Velmo - Logueo", false, "",
       [] { return std::make_shared<Named>("TLogOn"); }},
      {"Prueba.Marca", kMarkId, "Velmo - Marca propia", false, "Remoto",
       [] { return std::make_shared<Named>("TMarca"); }},
      {"Prueba.Abstracta", kAbstractId, "Velmo - Sin fábrica", false, "", nullptr},
      {"Prueba.User", kUserId, "Velmo - Usuario", true, "",
       [] { return std::make_shared<Named>("TUser"); }},
  };
}

class ClassRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClassRegistry::Instance().Clear();
    for (ClassInfo& info : TestClasses()) ClassRegistry::Instance().Add(info);
  }
  void TearDown() override { ClassRegistry::Instance().Clear(); }
};

std::string NameOf(const DispatchPtr& object) {
  return CallByName(*object, "Name", DISPATCH_PROPERTYGET).ToText();
}

TEST_F(ClassRegistryTest, CreatesByProgIdAndByClsid) {
  EXPECT_EQ(NameOf(ClassRegistry::Instance().Create("Prueba.LogOn")), "TLogOn");
  EXPECT_EQ(NameOf(ClassRegistry::Instance().Create("prueba.logon")), "TLogOn");
  EXPECT_EQ(NameOf(ClassRegistry::Instance().Create("{b5f86f1a-609d-11d3-8b43-0060672daaa7}")),
            "TLogOn");
  // Inside the process a hidden class is created like any other.
  EXPECT_EQ(NameOf(ClassRegistry::Instance().Create("Prueba.User")), "TUser");
}

TEST_F(ClassRegistryTest, RefusesUnknownAndHiddenFromOutside) {
  for (std::string name : {std::string("Prueba.Nada"), std::string("Prueba.User"), std::string(kUserId)}) {
    SCOPED_TRACE(name);
    try {
      ClassRegistry::Instance().Create(name, /*from_outside=*/true);
      ADD_FAILURE() << "created";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), kHrClassNotRegistered);
      EXPECT_EQ(std::string(e.what()), "Clase no registrada: " + name);
    }
  }
  EXPECT_NE(ClassRegistry::Instance().Create("Prueba.LogOn", true), nullptr);
}

TEST_F(ClassRegistryTest, RefusesABadClassIdentifier) {
  ClassInfo bad{"Prueba.Mala", "B5F86F1A-609D", "", false, "", nullptr};
  try {
    ClassRegistry::Instance().Add(bad);
    FAIL();
  } catch (const AutomationError& e) {
    EXPECT_EQ(std::string(e.what()), "Identificador de clase no válido: B5F86F1A-609D");
  }
}

TEST(ServerRegistration, RegServerWritesAndUnregServerRemoves) {
  test::TempRoot root;
  RegisterServerClasses(TestClasses(), "/opt/Orvex/Cliente/VelmoCli");
  Registry classes(RootKey::kClassesRoot);
  auto text = [&](const std::string& key, const std::string& name) {
    auto value = classes.Read(key, name);
    return value ? value->text : std::string("<none>");
  };
  std::string cls = std::string("CLSID\\") + kLogOnId;
  EXPECT_EQ(text("Prueba.LogOn", ""), "Velmo - Logueo");
  EXPECT_EQ(text("Prueba.LogOn\\CLSID", ""), kLogOnId);
  EXPECT_EQ(text(cls, ""), "Velmo - Logueo");
  EXPECT_EQ(text(cls + "\\ProgID", ""), "Prueba.LogOn");
  EXPECT_EQ(text(cls + "\\LocalServer32", ""), "/opt/Orvex/Cliente/VelmoCli");
  // A class that can be created is marked for other processes, by default
  // with "Sockets"; one that cannot be created is not.
  EXPECT_EQ(text(cls, "Sockets"), "1");
  EXPECT_EQ(text(std::string("CLSID\\") + kMarkId, "Remoto"), "1");
  EXPECT_EQ(text(std::string("CLSID\\") + kMarkId, "Sockets"), "<none>");
  EXPECT_EQ(text(std::string("CLSID\\") + kAbstractId + "\\ProgID", ""), "Prueba.Abstracta");
  EXPECT_EQ(text(std::string("CLSID\\") + kAbstractId, "Sockets"), "<none>");
  // A hidden class is never written.
  EXPECT_FALSE(classes.KeyExists("Prueba.User"));
  EXPECT_FALSE(classes.KeyExists(std::string("CLSID\\") + kUserId));

  auto by_prog = FindServerClass("prueba.logon");
  ASSERT_TRUE(by_prog);
  EXPECT_EQ(by_prog->clsid, kLogOnId);
  EXPECT_EQ(by_prog->server_path, "/opt/Orvex/Cliente/VelmoCli");
  auto by_id = FindServerClass(kLogOnId);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->prog_id, "Prueba.LogOn");
  EXPECT_FALSE(FindServerClass("Prueba.User"));
  EXPECT_FALSE(FindServerClass("..\\x"));

  UnregisterServerClasses(TestClasses());
  EXPECT_FALSE(classes.KeyExists("Prueba.LogOn"));
  EXPECT_FALSE(classes.KeyExists(cls));
  EXPECT_FALSE(FindServerClass("Prueba.LogOn"));
}

TEST(ServerSwitches, RecognisedInAnyPositionAndCase) {
  struct Case {
    std::vector<std::string> args;
    bool reg, unreg, embedding;
  } cases[] = {
      {{"/regserver"}, true, false, false},
      {{"x", "-RegServer"}, true, false, false},
      {{"/UNREGSERVER"}, false, true, false},
      {{"-EMBEDDING"}, false, false, true},
      {{"-embedding"}, false, false, true},
      {{"/Automation"}, false, false, true},
      {{"REGSERVER", "EMBEDDING"}, false, false, false},
  };
  for (const Case& c : cases) {
    ServerSwitches s = ParseServerSwitches(c.args);
    EXPECT_EQ(s.reg_server, c.reg);
    EXPECT_EQ(s.unreg_server, c.unreg);
    EXPECT_EQ(s.embedding, c.embedding);
  }
}

}  // namespace
}  // namespace orvex
