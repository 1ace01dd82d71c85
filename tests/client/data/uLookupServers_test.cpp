// The lookup collection and its servers, with the key session's
// administration face as owner, our lookup client manager, the real
// OvSysInfo and the application-server double on loopback.
#include "client/data/uLookupServers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/data/uDictionaryClient.h"

#include "platform/automation/automation_error.h"
#include "platform/automation/class_registry.h"
#include "platform/data/recordset.h"
#include "tests/support/lookup_installation.h"
#include "tests/support/error_text.h"
#include "tests/support/stand_in_object.h"

namespace orvex {
namespace {

using test::ErrorOf;

using test::LookupInstallation;

// Builds a collection and starts it on `owner` through CallByName; the owner supplies the key
// number and company that each added server binds to.
std::shared_ptr<TLookupServers> StartedCollection(const DispatchPtr& owner) {
  auto lookups = std::make_shared<TLookupServers>();
  CallByName(*lookups, "StartUp", DISPATCH_METHOD, {Variant::Dispatch(owner)});
  return lookups;
}

class LookupServersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(key_.running()); }
  ~LookupServersTest() override {
    // Only drops a collection that exists.
    if (lookups_) lookups_->DropInterface();
  }

  // A reference dynamic_cast throws std::bad_cast when the item is not a TLookupServer, failing
  // the test at the call.
  TLookupServer& Server(const DispatchPtr& item) { return dynamic_cast<TLookupServer&>(*item); }

  LookupInstallation key_;
  // Initialised after key_ because of declaration order, so the administration face is already
  // available; the destructor drops the collection before key_ is destroyed.
  std::shared_ptr<TLookupServers> lookups_ = StartedCollection(key_.Admin());
};

// Names are trimmed and compared without regard to case: "cuentas_lkp" and "  CUENTAS_LKP " are
// one item, found by name in any case or by index 0.
TEST_F(LookupServersTest, NamesAreOneServerWhateverTheirCase) {
  DispatchPtr lower = lookups_->Add("cuentas_lkp");
  DispatchPtr upper = lookups_->Add("  CUENTAS_LKP ");
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(lookups_->Count(), 1);
  EXPECT_EQ(lookups_->Items(Variant("Cuentas_Lkp")), lower);
  EXPECT_EQ(lookups_->Items(Variant(int32_t{0})), lower);
  // The server keeps the name as it was first given; the owner's key binds it.
  EXPECT_EQ(CallByName(*lower, "LogicalComponentName", DISPATCH_PROPERTYGET).ToText(),
            "cuentas_lkp");
  // Key number "1001" and company "0" come from the administration owner, and binding them
  // initialises the server.
  EXPECT_EQ(Server(lower).HLNumber(), "1001");
  EXPECT_EQ(Server(lower).Company(), "0");
  EXPECT_TRUE(Server(lower).Initialised());
}

TEST_F(LookupServersTest, IndexesOutsideTheListOrOfAnotherTypeAreRefused) {
  const std::string not_found = "Error en LookupServers: índice no encontrado";
  const std::string wrong_type =
      "Error en LookupServers.Items: Tipo de datos del índice incorrecto";
  // An empty collection refuses even index 0.
  auto empty = StartedCollection(key_.Admin());
  EXPECT_EQ(ErrorOf([&] { empty->Items(Variant(int32_t{0})); }), not_found);
  for (const char* name : {"A", "B", "C", "D", "E"}) lookups_->Add(name);
  struct Case {
    const char* what;
    Variant index;
    std::string error;
  };
  // Valid indexes run from 0 to Count()-1, so with five items both 5 and -1 are outside. Strings
  // are looked up by name, and dates, objects and Booleans are of the wrong type.
  const Case cases[] = {
      {"numeric index equal to the count", Variant(int32_t{5}), not_found},
      {"negative index", Variant(int32_t{-1}), not_found},
      {"absent name", Variant("Z"), not_found},
      {"date", Variant::Date(45000), wrong_type},
      {"object", Variant::Dispatch(key_.Admin()), wrong_type},
      {"Boolean", Variant(true), wrong_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf([&] { CallByName(*lookups_, "Items", DISPATCH_METHOD, {c.index}); }),
              c.error);
    // Delete checks its index the same way as Items, and each refused Delete leaves all five
    // items, as the count below shows.
    EXPECT_EQ(ErrorOf([&] { lookups_->Delete(c.index); }), c.error);
  }
  // A double is taken as a numeric index: 4.0 is the fifth item, the same one the name "e" finds
  // in another case.
  EXPECT_EQ(lookups_->Items(Variant(4.0)), lookups_->Items(Variant("e")));
  EXPECT_EQ(lookups_->Count(), 5);
}

TEST_F(LookupServersTest, ACollectionNotStartedRefusesItsList) {
  // Never started, so it has no owner.
  auto unstarted = std::make_shared<TLookupServers>();
  EXPECT_EQ(ErrorOf([&] { CallByName(*unstarted, "Add", DISPATCH_METHOD, {Variant("A")}); }),
            "LookupServers no inicializado");
  EXPECT_EQ(ErrorOf([&] { unstarted->Items(Variant("A")); }), "LookupServers no inicializado");
}

TEST_F(LookupServersTest, DeleteDropsTheItemAndItsRegistration) {
  DispatchPtr masks = lookups_->Add("DICTIONARY_GETMETAINFO_GETALLMASKS");
  lookups_->Add("DICTIONARY_GETKEYFIELDS");
  Variant data;
  // GetData registers the server as a consumer, which Delete then undoes.
  ASSERT_TRUE(Server(masks).GetData(data));
  EXPECT_TRUE(Server(masks).Registered());
  // The lower-case name finds the upper-case item; the remaining item moves to index 0.
  lookups_->Delete(Variant("dictionary_getmetainfo_getallmasks"));
  EXPECT_FALSE(Server(masks).Registered());
  EXPECT_EQ(lookups_->Count(), 1);
  EXPECT_EQ(CallByName(*lookups_->Items(Variant(int32_t{0})), "LogicalComponentName",
                       DISPATCH_PROPERTYGET)
                .ToText(),
            "DICTIONARY_GETKEYFIELDS");
}

TEST_F(LookupServersTest, RefreshingTheCollectionRefreshesOnlyItsFirstItem) {
  DispatchPtr first = lookups_->Add("DICTIONARY_GETKEYFIELDS");
  DispatchPtr second = lookups_->Add("DICTIONARY_GETMETAINFO_GETALLMASKS");
  // Both consumers registered, neither has seen a change.
  EXPECT_FALSE(Server(first).HasChangedSinceLastCall());
  EXPECT_FALSE(Server(second).HasChangedSinceLastCall());
  // Only the first item is refreshed. Its mark reads true once and is then consumed, while the
  // second never sees one.
  CallByName(*lookups_, "Refresh", DISPATCH_METHOD);
  EXPECT_TRUE(Server(first).HasChangedSinceLastCall());
  EXPECT_FALSE(Server(first).HasChangedSinceLastCall());  // the mark is consumed
  EXPECT_FALSE(Server(second).HasChangedSinceLastCall());
}

TEST_F(LookupServersTest, AServerWithoutAKeyStaysUninitialised) {
  // A key session with an empty key number gives its owner no key, so servers added to it stay
  // uninitialised.
  auto keyless = TKeyInfoLogOn::Create("");
  auto lookups = StartedCollection(keyless->Admin());
  DispatchPtr server = lookups->Add("CUENTAS_LKP");
  EXPECT_FALSE(Server(server).Initialised());
  Variant data;
  // Both GetData and setting the action filter to a new value refuse on an uninitialised server.
  EXPECT_EQ(
      ErrorOf([&] { CallByName(*server, "GetData", DISPATCH_METHOD, {Variant::ByRef(&data)}); }),
      "LookupServer no inicializado");
  EXPECT_EQ(ErrorOf([&] {
              CallByName(*server, "ActionFilter", DISPATCH_PROPERTYPUT, {Variant(int32_t{7})});
            }),
            "LookupServer no inicializado");
  // Its action filter may be "set" to the value it has.
  CallByName(*server, "ActionFilter", DISPATCH_PROPERTYPUT, {Variant(int32_t{0})});
  // Dropped in this order: the collection first, then the key session it was started on.
  lookups->DropInterface();
  keyless->DropInterface();
}

TEST_F(LookupServersTest, AServerStartsOnce) {
  DispatchPtr server = lookups_->Add("CUENTAS_LKP");
  // A second StartUp on a server that has already started is refused rather than rebinding it.
  EXPECT_EQ(ErrorOf([&] { Server(server).StartUp(lookups_, "CUENTAS_LKP"); }),
            "LookupServer ya inicializado");
}

TEST_F(LookupServersTest, AnActionFilterOfTheSameValueKeepsTheRegistration) {
  DispatchPtr item = lookups_->Add("DICTIONARY_GETKEYFIELDS");
  TLookupServer& server = Server(item);
  Variant data;
  ASSERT_TRUE(server.GetData(data));
  ASSERT_TRUE(server.Registered());
  // Setting the value it already has (0) does not unregister.
  server.SetActionFilter(0);
  EXPECT_TRUE(server.Registered());
  // A new value unregisters; an owner that is no company session filters
  // nothing.
  server.SetActionFilter(1005);
  EXPECT_FALSE(server.Registered());
  EXPECT_EQ(server.ActionFilter(), 1005);
  // The owner here is no company session, so Filter stays false even for 1005, which the company
  // session below forbids.
  EXPECT_FALSE(server.Filter());
  ASSERT_TRUE(server.GetData(data));  // registers again
  EXPECT_TRUE(server.Registered());
}

TEST_F(LookupServersTest, GetDataGivesTheLookupsRows) {
  DispatchPtr item = lookups_->Add("DICTIONARY_GETKEYFIELDS");
  Variant data;
  // The rows come back through the by-reference argument; on failure, the server double's log is
  // printed.
  EXPECT_TRUE(CallByName(*item, "GetData", DISPATCH_METHOD, {Variant::ByRef(&data)}).ToBool())
      << key_.Log();
  auto rows = std::dynamic_pointer_cast<Recordset>(data.ToDispatch());
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->RecordCount(), 2u);
}

TEST_F(LookupServersTest, WithoutTheManagerGetDataAnswersFalseAndSaysWhy) {
  // With no way to create the lookup client manager, GetData answers false instead of throwing.
  ClassRegistry::Instance().Clear();  // neither in this process nor registered
  DispatchPtr item = lookups_->Add("DICTIONARY_GETKEYFIELDS");
  Variant data("antes");
  EXPECT_FALSE(Server(item).GetData(data));
  // A failed GetData clears the caller's Variant, which was set to "antes" beforehand.
  EXPECT_TRUE(data.IsEmpty());
  // Refresh swallows its failure too.
  CallByName(*item, "Refresh", DISPATCH_METHOD);
  const std::string log = key_.Log();
  // Each failure is logged with its own code: LKS001 for the manager, LKS004 for registering and
  // LKS005 for refreshing. The spacing around the separators is matched exactly.
  EXPECT_NE(log.find("No fue posible crear la clase VelmoLookUpClientManager - (LKS001)"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          " No fue posible registrar el consumidor de LookUps -  Llave: 1001 - CompanyID: 0 - LCN: "
          "DICTIONARY_GETKEYFIELDS- (LKS004)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(" No fue posible refrescar el LookUp -  Llave: 1001 - CompanyID: 0 - LCN: "
                     "DICTIONARY_GETKEYFIELDS - (LKS005)"),
            std::string::npos)
      << log;
}

TEST_F(LookupServersTest, AServerThatRefusesTheLookupAnswersFalse) {
  // The server double does not know this LCN, so registration fails and GetData answers false with
  // LKS004.
  DispatchPtr item = lookups_->Add("NO_EXISTE_LKP");
  Variant data;
  EXPECT_FALSE(Server(item).GetData(data));
  EXPECT_NE(key_.Log().find("LCN: NO_EXISTE_LKP- (LKS004)"), std::string::npos);
}

TEST_F(LookupServersTest, DropInterfaceEmptiesTheCollectionAndReleasesTheOwner) {
  DispatchPtr item = lookups_->Add("DICTIONARY_GETKEYFIELDS");
  Variant data;
  ASSERT_TRUE(Server(item).GetData(data));
  // Dropping through automation unregisters each server, empties the list and releases the owner.
  CallByName(*lookups_, "DropInterface", DISPATCH_METHOD);
  EXPECT_FALSE(Server(item).Registered());
  EXPECT_EQ(lookups_->Count(), 0);
  EXPECT_EQ(lookups_->Owner(), nullptr);
}

// A company session of company "01" whose user works through `key_info`;
// action 1005 is not allowed.
DispatchPtr CompanySession(const DispatchPtr& key_info) {
  // The user answers KeyInfo with `key_info`, or with an empty Variant when that is null. The
  // session reads the action through Deref and allows every action except 1005.
  auto user = std::make_shared<test::StandInObject>(test::StandInObject::Members{
      {"KeyInfo", test::Value(key_info ? Variant::Dispatch(key_info) : Variant())},
      {"Name", test::Value(Variant("ANA"))}});
  return std::make_shared<test::StandInObject>(test::StandInObject::Members{
      {"ClientDescriptor", test::Value(Variant("D-77"))},
      {"CompanyID", test::Value(Variant("01"))},
      {"UserConnector", test::Value(Variant::Dispatch(user))},
      {"ValidateAction",
       [](std::vector<Variant>& args) { return Variant(args.at(0).Deref().ToInt32() != 1005); }},
  });
}

TEST_F(LookupServersTest, ACompanySessionGivesItsCompanyAndFiltersForbiddenActions) {
  auto dictionary = std::make_shared<TDictionaryClient>();
  dictionary->StartUp(key_.Admin());
  // Key information with the key number and a started dictionary client, which the server reaches
  // through the company session's user.
  auto key_info = std::make_shared<test::StandInObject>(test::StandInObject::Members{
      {"HLNumber", test::Value(Variant("1001"))},
      {"DictionaryClient", test::Value(Variant::Dispatch(dictionary))}});
  auto lookups = StartedCollection(CompanySession(key_info));
  TLookupServer& server = Server(lookups->Add("CUENTAS_LKP"));
  EXPECT_EQ(server.HLNumber(), "1001");
  EXPECT_EQ(server.Company(), "01");  // a lookup of the company's database
  Variant data;
  ASSERT_TRUE(server.GetData(data));
  // The local file lands in the company's folder, "01", not in "0".
  EXPECT_TRUE(std::filesystem::exists(key_.WorkingDir() / "01" / "lkCUENTAS_LKPtmp.lkp"));
  server.SetActionFilter(1005);
  // ValidateAction refuses 1005, so Filter is true; it allows 1006, so Filter is false.
  EXPECT_TRUE(server.Filter());
  server.SetActionFilter(1006);
  EXPECT_FALSE(server.Filter());
  lookups->DropInterface();
  dictionary->DropInterface();

  // A user without key information: the server stays uninitialised.
  auto keyless = StartedCollection(CompanySession(nullptr));
  DispatchPtr uninitialised = keyless->Add("CUENTAS_LKP");
  EXPECT_EQ(ErrorOf([&] { Server(uninitialised).GetData(data); }), "LookupServer no inicializado");
  keyless->DropInterface();
}

}  // namespace
}  // namespace orvex
