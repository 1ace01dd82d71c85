// The dictionary client on the key session's administration face, with our
// lookup client manager, the real OvSysInfo and the application-server
// double serving the sample dictionary (plus a few logical rows of its own).
#include "client/data/uDictionaryClient.h"

#include <gtest/gtest.h>

#include <string>

#include "client/data/uLookupServers.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "tests/support/lookup_installation.h"
#include "tests/support/error_text.h"

namespace orvex {
namespace {

using test::ErrorOf;

namespace fs = std::filesystem;

// Key of the logical components table in the fixture's file map; Fixture appends rows to that CSV
// text.
constexpr const char* kLogicalTable = "tables/DICTIONARY_GETBUSINESSOBJECTS_LOGICAL.csv";
// Expected class GUIDs as ClassGUIDFromLogicalCName returns them; kGeneric is the one lookups
// answer with in lookup mode.
constexpr const char* kGeneric = "{384B8FC0-7666-4858-927F-552D2CCE74BA}";
constexpr const char* kPolizas = "{A1C2E3F4-1002-4157-8A00-000000010157}";
constexpr const char* kMovimientos = "{A1C2E3F4-1003-4262-8A00-000000010262}";

// The sample, with a lookup that also names business objects, a lookup
// whose database type is written in lower case, and a name with a quote.
appserver::AppServerFixture Fixture() {
  appserver::FixtureFiles files = appserver::SampleFixtureFiles();
  // One row per line. The last column is the database type that DBTypeOfLogicalCName reads, here
  // "E" and the lower-case "c" and "m".
  files[kLogicalTable] += "MIXTO_LKP,1,1,1,E\nCONTROL_LKP,,,,c\nO'BRIEN_LKP,2,2,2,m\n";
  return appserver::LoadFixture(files);
}

std::shared_ptr<Recordset> RowsOf(const Variant& data) {
  // An empty Variant gives nullptr, as does a dispatch that is not a Recordset, so tests can
  // assert on absence.
  return data.IsEmpty() ? nullptr : std::dynamic_pointer_cast<Recordset>(data.ToDispatch());
}

// Each test gets its own installation loaded with Fixture() and a dictionary client started on
// that installation's administration face.
class DictionaryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test before StartUp when the server double did not start.
    ASSERT_TRUE(key_.running());
    // StartUp goes through CallByName, so the automation path and its argument conversion are the
    // ones exercised.
    CallByName(*dictionary_, "StartUp", DISPATCH_METHOD, {Variant::Dispatch(key_.Admin())});
  }
  // The destructor body runs before the members are destroyed, so the client is dropped while key_
  // still exists.
  ~DictionaryClientTest() override { dictionary_->DropInterface(); }

  // Reads a property the way an automation caller would; args default to none.
  Variant Get(const char* property, std::vector<Variant> args = {}) {
    return CallByName(*dictionary_, property, DISPATCH_PROPERTYGET, std::move(args));
  }

  // Declared before dictionary_, so it is built first and destroyed last.
  test::LookupInstallation key_{Fixture()};
  std::shared_ptr<TDictionaryClient> dictionary_ = std::make_shared<TDictionaryClient>();
};

TEST_F(DictionaryClientTest, StartUpFetchesTheFileListAnewAndTheUpdateSources) {
  // Fetches counts the requests the server double received for one LCN; StartUp makes exactly one
  // for each of these two.
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETFILESLIST"), 1);
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETUPDATESOURCES"), 1);
  // Local files follow "<working folder>/<company>/lk<LCN>tmp.lkp", with company "0" here.
  const fs::path files = key_.WorkingDir() / "0/lkDICTIONARY_GETFILESLISTtmp.lkp";
  ASSERT_TRUE(fs::exists(files));
  ASSERT_TRUE(fs::exists(key_.WorkingDir() / "0/lkDICTIONARY_GETUPDATESOURCEStmp.lkp"));

  // A second start finds the file list's local file and deletes it, so the
  // list comes from the server again; the update sources come from their
  // local file.
  test::WriteFile(files, "basura");
  auto again = std::make_shared<TDictionaryClient>();
  // The junk written over the file list does not survive: the file is deleted and the list fetched
  // again, giving the sample's two rows.
  again->StartUp(key_.Admin());
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETFILESLIST"), 2);
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETUPDATESOURCES"), 1);
  EXPECT_EQ(RowsOf(again->CopyOf(TDictionaryClient::kFiles))->RecordCount(), 2u);
  again->DropInterface();
}

TEST_F(DictionaryClientTest, StartsOnEitherFaceOfTheKeySessionAndOnNothingElse) {
  auto other = std::make_shared<TDictionaryClient>();
  // The logon administration face answers the configuration too: the key
  // session is one object.
  EXPECT_EQ(ErrorOf([&] { other->StartUp(key_.LogonAdmin()); }), "(sin error)");
  other->DropInterface();
  // A null owner is refused with DIC015.
  EXPECT_EQ(
      ErrorOf([&] { other->StartUp(nullptr); }),
      "DictionaryClient.StartUp: la información de la llave no responde como IAdmin (DIC015)");
}

TEST_F(DictionaryClientTest, TwoReadsWithoutAChangeFetchOnceAndGiveIndependentCopies) {
  std::shared_ptr<Recordset> first = RowsOf(Get("AllMasks_rs"));
  std::shared_ptr<Recordset> second = RowsOf(Get("AllMasks_rs"));
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETMETAINFO_GETALLMASKS"), 1);
  ASSERT_NE(first, nullptr);
  // Each read hands out a different recordset taken from the one cached copy, which was fetched
  // once.
  ASSERT_NE(first, second);
  first->MoveFirst();
  first->Delete();
  first->SetFilter("Mascara = 'FECHA'");
  // Deleting a row and filtering in the first copy touches neither the second copy nor the cache.
  EXPECT_EQ(second->RecordCount(), 2u);
  EXPECT_EQ(dictionary_->Cached(TDictionaryClient::kAllMasks)->RecordCount(), 2u);
  EXPECT_EQ(dictionary_->Cached(TDictionaryClient::kAllMasks)->Filter(), "");
}

TEST_F(DictionaryClientTest, AChangedLookupIsFetchedOnTheNextRead) {
  Get("AllMasks_rs");
  DispatchPtr masks = dictionary_->LookupServers();
  DispatchPtr lookup =
      CallByName(*masks, "Add", DISPATCH_METHOD, {Variant("DICTIONARY_GETMETAINFO_GETALLMASKS")})
          .ToDispatch();
  // Refresh marks the lookup as changed, so the next read fetches again and the one after it is
  // served from the cache.
  CallByName(*lookup, "Refresh", DISPATCH_METHOD);
  Get("AllMasks_rs");
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETMETAINFO_GETALLMASKS"), 2);
  Get("AllMasks_rs");
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETMETAINFO_GETALLMASKS"), 2);
}

TEST_F(DictionaryClientTest, KeyFieldsAreFilteredInTheCopyOnly) {
  // The name matches whatever its case. The filter is applied to the copy, and the cache keeps
  // both rows and no filter.
  std::shared_ptr<Recordset> keys = RowsOf(Get("KeyFields_rs", {Variant("polizas")}));
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(keys->RecordCount(), 1u);
  keys->MoveFirst();
  EXPECT_EQ(keys->Value("CAMPO").ToText(), "IdPoliza");
  std::shared_ptr<Recordset> cache = dictionary_->Cached(TDictionaryClient::kKeyFields);
  EXPECT_EQ(cache->Filter(), "");
  EXPECT_EQ(cache->RecordCount(), 2u);
  // A name with quotes is a name, not a piece of the filter.
  EXPECT_EQ(RowsOf(Get("KeyFields_rs", {Variant("X' OR DATASET <> 'X")}))->RecordCount(), 0u);
  EXPECT_EQ(cache->Filter(), "");
}

TEST_F(DictionaryClientTest, TheClassOfALogicalComponentDependsOnItsMode) {
  struct Case {
    std::string lcn;
    int32_t mode;
    std::string guid;
  };
  // The same name gives a different class, or none, depending on the mode. A name that is no
  // lookup gives none in lookup mode, and a lookup answers kGeneric in lookup mode whatever
  // business objects it names.
  const Case cases[] = {
      {"POLIZAS", cmRead, kPolizas},
      {"polizas", cmProcess, kPolizas},
      {"MOVIMIENTOS", cmWrite, kMovimientos},
      {"APPLYCOORDINATOR", cmRead, ""},  // no business object for reading
      {"APPLYCOORDINATOR", cmWrite, "{A1C2E3F4-0000-4000-8A00-00000000A001}"},
      {"POLIZAS", cmLookUp, ""},
      {"CUENTAS_LKP", cmLookUp, kGeneric},
      {"MIXTO_LKP", cmLookUp, kGeneric},  // whatever its business objects say
      {"MIXTO_LKP", cmRead, kPolizas},
      {"O'BRIEN_LKP", cmRead, kMovimientos},
      {"X' OR NombreCompLogico = 'POLIZAS", cmRead, ""},
      {"NO_EXISTE", cmRead, ""},
      {"", cmRead, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lcn + " " + std::to_string(c.mode));
    // Unknown, empty and quote-bearing names give empty text rather than an error.
    EXPECT_EQ(CallByName(*dictionary_, "ClassGUIDFromLogicalCName", DISPATCH_METHOD,
                         {Variant(c.lcn), Variant(c.mode)})
                  .ToText(),
              c.guid);
  }
}

TEST_F(DictionaryClientTest, ProgIDsAndDatabaseTypes) {
  // The physical table's first row is found too.
  EXPECT_EQ(dictionary_->ProgIDFromClassGUID(kPolizas), "Velmo_Conta.Polizas");
  EXPECT_EQ(dictionary_->ProgIDFromClassGUID(kMovimientos), "Velmo_Inven.Movimientos");
  // An unknown GUID, text with quotes and an empty GUID all give empty text.
  EXPECT_EQ(dictionary_->ProgIDFromClassGUID("{00000000-0000-0000-0000-000000000000}"), "");
  EXPECT_EQ(dictionary_->ProgIDFromClassGUID("x' OR PROGID <> '"), "");
  EXPECT_EQ(dictionary_->ProgIDFromClassGUID(""), "");

  // Unknown or empty names and rows without a type give "E"; a type written in lower case comes
  // back in upper case.
  EXPECT_EQ(dictionary_->DBTypeOfLogicalCName("NO_EXISTE"), "E");
  EXPECT_EQ(dictionary_->DBTypeOfLogicalCName(""), "E");
  EXPECT_EQ(dictionary_->DBTypeOfLogicalCName("POLIZAS"), "E");  // no type: the default
  EXPECT_EQ(dictionary_->DBTypeOfLogicalCName("CONTROL_LKP"), "C");
  EXPECT_EQ(dictionary_->DBTypeOfLogicalCName("O'BRIEN_LKP"), "M");
}

TEST_F(DictionaryClientTest, DeprecatedMembersSayWhatTheyAre) {
  // These two members answer empty rather than throwing; the ones below throw a message naming the
  // member.
  EXPECT_TRUE(Get("ToolbarActions_rs", {Variant(int32_t{10157})}).IsEmpty());
  EXPECT_TRUE(Get("LookupDatasets_rs").IsEmpty());
  struct Case {
    const char* member;
    std::vector<Variant> args;
  };
  const Case cases[] = {
      {"Datasets_rs", {Variant("POLIZAS")}},
      {"Fields_rs", {Variant("POLIZAS")}},
      {"ToolbarMenu_rs", {Variant(int32_t{1})}},
      {"AsociatedProcesses_rs", {Variant(int32_t{1})}},
      {"KeyInfo", {}},
      {"Servers_rs", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Get(c.member, c.args); }),
              std::string("DictionaryClient.") + c.member + " no asignado - Deprecated method");
  }
}

TEST_F(DictionaryClientTest, ClearingTheCacheKeepsTheLocalFiles) {
  Get("GUIDs_rs");
  CallByName(*dictionary_, "ClearCache", DISPATCH_METHOD);
  // ClearCache empties the slot, and the next read is served from the local file: the server's
  // fetch count stays at one.
  EXPECT_EQ(dictionary_->Cached(TDictionaryClient::kPhysicalObjects), nullptr);
  EXPECT_EQ(RowsOf(Get("GUIDs_rs"))->RecordCount(), 4u);
  EXPECT_EQ(key_.Fetches("DICTIONARY_GETBUSINESSOBJECTS_FISICAL"), 1);
}

TEST_F(DictionaryClientTest, ALookupThatCannotBeHadIsACallErrorAndLogged) {
  // With the registry cleared, no lookup manager can be made, so the read throws and the log names
  // the LCN with DIC001. Files_rs was filled during StartUp and keeps answering.
  ClassRegistry::Instance().Clear();  // no manager for the lookups to come
  EXPECT_NE(ErrorOf([&] { Get("LCNs_rs"); }), "(sin error)");
  EXPECT_NE(key_.Log().find("Obteniendo el LCN: DICTIONARY_GETBUSINESSOBJECTS_LOGICAL - (DIC001)"),
            std::string::npos);
  // Slots already filled keep answering.
  EXPECT_EQ(RowsOf(Get("Files_rs"))->RecordCount(), 2u);
}

}  // namespace
}  // namespace orvex
