#include "platform/automation/typelib_interfaces.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

std::string Library(const std::string& interfaces) {
  return R"({"id": "{7BCEBFD0-5FED-11D3-8B43-0060672DAAA7}", "name": "VelmoCli", "version": "1.0",
  "locale": 1033, "helpFile": "Velmo - Controlador de Aplicaciones", "interfaces": )" +
         interfaces + "}";
}

constexpr const char* kIAudit = R"([{
  "name": "IAudit", "id": "{9a6cd201-ce82-11d3-81d3-008048fbdae8}",
  "help": "Velmo - Interface Auditor\u00eda", "hidden": true,
  "members": [
    {"name": "AuditTechnicalEvent", "dispid": 1, "kind": "propget", "result": "Boolean"},
    {"name": "RefCount", "dispid": 4, "kind": "propget", "result": "int32"},
    {"name": "ValidateApp", "dispid": 21, "kind": "method", "result": "Boolean",
     "arguments": [{"name": "Module", "type": "int32"},
                   {"name": "Err", "type": "text", "byRef": true}]}
  ]}])";

TEST(TypeLibraryInterfaces, ReadsInterfacesMembersAndArguments) {
  TypeLibraryDescription library = ParseTypeLibraryDescription(Library(kIAudit));
  EXPECT_EQ(library.attributes.name, "VelmoCli");
  ASSERT_EQ(library.interfaces.size(), 1u);
  const InterfaceDescription* audit = library.FindInterface("iaudit");
  ASSERT_NE(audit, nullptr);
  EXPECT_EQ(audit->id, "{9A6CD201-CE82-11D3-81D3-008048FBDAE8}");
  EXPECT_EQ(audit->help, "Velmo - Interface Auditoría");
  EXPECT_TRUE(audit->hidden);
  EXPECT_TRUE(audit->dual);
  const MemberDescription* validate = audit->Find("ValidateApp", MemberKind::kMethod);
  ASSERT_NE(validate, nullptr);
  EXPECT_EQ(validate->dispid, 21);
  EXPECT_EQ(validate->result, "Boolean");
  ASSERT_EQ(validate->arguments.size(), 2u);
  EXPECT_EQ(validate->arguments[1].name, "Err");
  EXPECT_TRUE(validate->arguments[1].by_ref);
  EXPECT_FALSE(validate->arguments[0].by_ref);
  EXPECT_EQ(audit->Find("RefCount", MemberKind::kPropertyPut), nullptr);
}

TEST(TypeLibraryInterfaces, RefusesBadInterfaces) {
  struct Case {
    std::string interfaces;
    std::string error;
  } cases[] = {
      {R"([{"members": []}])", "Biblioteca de tipos no válida: falta \"name\" en una interfaz"},
      {R"([{"name": "I", "id": "{123}"}])", "Biblioteca de tipos no válida: identificador no válido \"{123}\""},
      {R"([{"name": "I", "members": [{"name": "M", "kind": "method"}]}])",
       "Biblioteca de tipos no válida: falta \"dispid\" en I.M"},
      {R"([{"name": "I", "members": [{"name": "M", "dispid": 1.5, "kind": "method"}]}])",
       "Biblioteca de tipos no válida: valor fuera de rango en \"dispid\" en I.M"},
      {R"([{"name": "I", "members": [{"name": "M", "dispid": 1, "kind": "event"}]}])",
       "Biblioteca de tipos no válida: clase de miembro desconocida \"event\" en I.M"},
      {R"([{"name": "I", "hidden": "no"}])", "Biblioteca de tipos no válida: tipo incorrecto de \"hidden\" en I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaces);
    try {
      ParseTypeLibraryDescription(Library(c.interfaces));
      ADD_FAILURE() << "accepted";
    } catch (const TypeLibraryError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Syntax errors are the strict reader's.
  EXPECT_THROW(ParseTypeLibraryDescription(Library("[{\"name\": \"I\",}]")), TypeLibraryError);
}

class TAudit : public AutomationObject {
 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        PropertyGet<TAudit>("AuditTechnicalEvent", 1, [](TAudit&, auto&) { return Variant(true); }),
        PropertyGet<TAudit>("RefCount", 5, [](TAudit&, auto&) { return Variant(1); }),
        PropertyGet<TAudit>("Extra", 9, [](TAudit&, auto&) { return Variant(); }),
    };
    return table;
  }
};

TEST(TypeLibraryInterfaces, ComparesAClassWithItsInterface) {
  test::TempRoot root;
  test::WriteFile(root / "VelmoCli.tlb", Library(kIAudit));
  TypeLibraryDescription library = LoadTypeLibraryDescription(root / "VelmoCli.tlb");
  TAudit audit;
  std::vector<std::string> expected{
      "Identificador distinto en RefCount: 5 en la clase, 4 en la biblioteca",
      "Falta el miembro ValidateApp",
      "Miembro no publicado: Extra",
  };
  EXPECT_EQ(CompareMembers(*library.FindInterface("IAudit"), audit.DeclaredMembers()), expected);
}

}  // namespace
}  // namespace orvex
