// Our lookup client manager: the local lookup file of each lookup (written,
// read again, fetched anew after a change), changes told to each consumer
// once, and the path rule that keeps companies and names inside the
// working folder.
#include "client/data/uLookUpClientManager.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "tests/support/lookup_installation.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::LookupInstallation;

std::shared_ptr<TLookUpClientManager> Consumer(const std::string& lcn,
                                               const std::string& company = "0") {
  auto manager = std::dynamic_pointer_cast<TLookUpClientManager>(
      CreateAutomationObject(kLookUpClientManagerProgId));
  std::string error;
  EXPECT_TRUE(manager->RegistrarConsumidorLookUp("", lcn, false, 0, "", company, "1001", error))
      << error;
  return manager;
}

size_t RowsOf(const Variant& data) {
  return std::dynamic_pointer_cast<Recordset>(data.ToDispatch())->RecordCount();
}

TEST(LookupFilePathTest, CompaniesAndNamesStayInsideTheWorkingFolder) {
  struct Case {
    std::string company, lcn, expected;  // expected empty: refused
  };
  const Case cases[] = {
      {"0", "DICTIONARY_GETFILESLIST", "/w/0/lkDICTIONARY_GETFILESLISTtmp.lkp"},
      {"01", "CUENTAS", "/w/01/lkCUENTAStmp.lkp"},
      {"GRUPO\\EMPRESA", "CUENTAS", "/w/GRUPO/EMPRESA/lkCUENTAStmp.lkp"},
      {"A/B", "X*Y", "/w/A-B/lkX-Ytmp.lkp"},
      {"..", "CUENTAS", ""},
      {"GRUPO\\..", "CUENTAS", ""},
      {"", "CUENTAS", ""},
      {"0", "A\\..\\..\\B", ""},
      {"0", "X\x01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company + " / " + c.lcn);
    if (c.expected.empty()) {
      EXPECT_THROW(LookupFilePath("/w/", c.company, c.lcn), std::runtime_error);
    } else {
      EXPECT_EQ(LookupFilePath("/w/", c.company, c.lcn).string(), c.expected);
    }
  }
}

class LookUpClientManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(key_.running()); }
  LookupInstallation key_;
};

TEST_F(LookUpClientManagerTest, TheLocalFileIsWrittenAndReadAgainUntilTheLookupChanges) {
  const std::string lcn = "DICTIONARY_GETKEYFIELDS";
  const fs::path file = key_.WorkingDir() / "0" / ("lk" + lcn + "tmp.lkp");
  auto first = Consumer(lcn);
  EXPECT_EQ(RowsOf(first->ObtenerLookUp()), 2u);
  EXPECT_EQ(key_.Fetches(lcn), 1);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(OpenRecordsetFile(file).RecordCount(), 2u);

  // What the file holds is what a consumer gets, without asking the server.
  Recordset one_row = OpenRecordsetFile(file);
  one_row.MoveFirst();
  one_row.Delete();
  SaveRecordsetFile(one_row.Copy(), file, RecordsetFormat::kAdtg);
  auto second = Consumer(lcn);
  EXPECT_EQ(RowsOf(second->ObtenerLookUp()), 1u);
  EXPECT_EQ(key_.Fetches(lcn), 1);

  // A change: every consumer hears it once, and the next request fetches.
  first->CambioLCN("1001", "0", lcn);
  EXPECT_FALSE(fs::exists(file));  // nobody else reads the old data either
  EXPECT_TRUE(second->CambioDesdeUltimaPregunta());
  EXPECT_FALSE(second->CambioDesdeUltimaPregunta());
  EXPECT_TRUE(first->CambioDesdeUltimaPregunta());
  EXPECT_EQ(RowsOf(second->ObtenerLookUp()), 2u);
  EXPECT_EQ(key_.Fetches(lcn), 2);
  EXPECT_EQ(RowsOf(first->ObtenerLookUp()), 2u);
  EXPECT_EQ(key_.Fetches(lcn), 2);
  // A consumer that registers after the change has nothing to hear.
  EXPECT_FALSE(Consumer(lcn)->CambioDesdeUltimaPregunta());
  // A change of another key's lookup is not this one's, and leaves its file.
  first->CambioLCN("1002", "0", lcn);
  EXPECT_FALSE(first->CambioDesdeUltimaPregunta());
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(LookUpClientManagerTest, ABrokenLocalFileIsFetchedAnew) {
  const std::string lcn = "DICTIONARY_GETMETAINFO_GETALLMASKS";
  test::WriteFile(key_.WorkingDir() / "0" / ("lk" + lcn + "tmp.lkp"),
                  std::string("\x01\x07TG!basura", 10));
  EXPECT_EQ(RowsOf(Consumer(lcn)->ObtenerLookUp()), 2u);
  EXPECT_EQ(key_.Fetches(lcn), 1);
  EXPECT_NE(key_.Log().find("(LKM009)"), std::string::npos);
}

TEST_F(LookUpClientManagerTest, ACompanyLookupLivesInItsCompanysFolderAndChangesApart) {
  const std::string lcn = "CUENTAS_LKP";
  auto company = Consumer(lcn, "01");
  auto other = Consumer(lcn, "02");
  EXPECT_EQ(RowsOf(company->ObtenerLookUp()), RowsOf(other->ObtenerLookUp()));
  EXPECT_TRUE(fs::exists(key_.WorkingDir() / "01" / "lkCUENTAS_LKPtmp.lkp"));
  EXPECT_TRUE(fs::exists(key_.WorkingDir() / "02" / "lkCUENTAS_LKPtmp.lkp"));
  company->CambioLCN("1001", "01", lcn);
  EXPECT_TRUE(company->CambioDesdeUltimaPregunta());
  EXPECT_FALSE(other->CambioDesdeUltimaPregunta());
}

TEST_F(LookUpClientManagerTest, RefusalsAreAnswersNotCrashes) {
  auto manager = std::dynamic_pointer_cast<TLookUpClientManager>(
      CreateAutomationObject(kLookUpClientManagerProgId));
  std::string error;
  EXPECT_FALSE(manager->RegistrarConsumidorLookUp("", "", false, 0, "", "0", "1001", error));
  EXPECT_NE(error.find("(LKM004)"), std::string::npos) << error;
  EXPECT_THROW(manager->ObtenerLookUp(), std::runtime_error);  // not registered
  EXPECT_THROW(manager->CambioDesdeUltimaPregunta(), std::runtime_error);
  // Through the automation boundary, every argument by reference.
  Variant d(""), lcn("CUENTAS_LKP"), filter(false), action(int32_t{0}), user(""), company(".."),
      key("1001"), message("");
  EXPECT_TRUE(CallByName(*manager, "RegistrarConsumidorLookUp", DISPATCH_METHOD,
                         {Variant::ByRef(&d), Variant::ByRef(&lcn), Variant::ByRef(&filter),
                          Variant::ByRef(&action), Variant::ByRef(&user), Variant::ByRef(&company),
                          Variant::ByRef(&key), Variant::ByRef(&message)})
                  .ToBool());
  // A company that would leave the working folder is refused when used.
  EXPECT_THROW(CallByName(*manager, "ObtenerLookUp", DISPATCH_METHOD), std::exception);
  EXPECT_EQ(key_.Fetches("CUENTAS_LKP"), 0);
}

}  // namespace
}  // namespace orvex
