// Process meta-information and logical components, loaded from the
// dictionary of key 1001 served by the application-server double, with a
// stand-in company session.
#include "client/data/uProcessMetaInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "client/data/uLogicalComponents.h"
#include "client/data/uLookupServers.h"
#include "tests/support/process_installation.h"
#include "tests/support/error_text.h"

namespace orvex {
namespace {

using test::ErrorOf;

using test::ProcessInstallation;

Variant Get(IDispatchObject& object, const char* property) {
  return CallByName(object, property, DISPATCH_PROPERTYGET);
}

class ProcessMetaInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(key_.key().running()); }

  ProcessInstallation key_;
};

TEST_F(ProcessMetaInfoTest, NoProcessLoadsNothing) {
  auto meta = key_.StartProcess(0, 0);
  EXPECT_EQ(meta->Title(), "");
  EXPECT_EQ(meta->HelpContextID(), -1);
  EXPECT_EQ(meta->MasterLogicalComponent(), nullptr);
  EXPECT_TRUE(key_.server().calls().empty());
  EXPECT_EQ(Get(*meta, "CompanyConnector").ToDispatch(), key_.Company());
  EXPECT_TRUE(
      CallByName(*meta, "StartUp", DISPATCH_METHOD,
                 {Variant::Dispatch(key_.Company()), Variant(int32_t{0}), Variant(int32_t{0})})
          .ToBool());
  EXPECT_TRUE(key_.server().calls().empty());
}

TEST_F(ProcessMetaInfoTest, AProcessReadsItsRowAndSetsUpTheCompanysMasks) {
  auto meta = key_.StartProcess(10002, 10157);
  EXPECT_EQ(Get(*meta, "Title").ToText(), "Pólizas contables");
  EXPECT_TRUE(Get(*meta, "IsHTML").ToBool());
  EXPECT_EQ(Get(*meta, "ExeName").ToText(), "CONTA.EXE");
  EXPECT_FALSE(Get(*meta, "BriefcaseModelSupported").ToBool());
  EXPECT_EQ(Get(*meta, "HelpContextID").ToInt32(), 801);
  EXPECT_EQ(Get(*meta, "HelpFileName").ToText(), "AYUDA-D-77-10002.CHM");
  EXPECT_EQ(Get(*meta, "FinderName").ToText(), "");
  EXPECT_EQ(Get(*meta, "ModuleNumber").ToInt32(), 10002);
  EXPECT_TRUE(Get(*meta, "LogicalComponents_rs").IsEmpty());

  DispatchPtr master = Get(*meta, "MasterLogicalComponent").ToDispatch();
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(Get(*master, "LogicalComponentName").ToText(), "POLIZAS");
  EXPECT_EQ(Get(*master, "ReadProgId").ToText(), "Velmo_Conta.Polizas");
  EXPECT_EQ(Get(*master, "WriteClassGuid").ToText(), "{A1C2E3F4-1002-4157-8A00-000000010157}");
  EXPECT_EQ(Get(*master, "LookUpClassGuid").ToText(), "");

  // The company's numbering lookup went to the mask manager and left the
  // collection again.
  std::vector<AppServerCall> initiated = key_.CallsOf("InitiateForCompany");
  ASSERT_EQ(initiated.size(), 1u);
  EXPECT_EQ(initiated[0].args.at(0).ToText(), "01");
  EXPECT_EQ(key_.key().Fetches("DVANUM"), 1);
  EXPECT_EQ(Get(*Get(*meta, "LookupServers").ToDispatch(), "Count").ToInt32(), 0);
}

TEST_F(ProcessMetaInfoTest, ModulesFiftyAndFiftyOneLeaveTheMasksAlone) {
  auto meta = key_.StartProcess(50, 5001);
  EXPECT_EQ(meta->Title(), "Administración de usuarios");
  EXPECT_EQ(meta->HelpContextID(), -1);  // "sin ayuda" is no number
  EXPECT_EQ(meta->MasterLogicalComponent(), nullptr);
  EXPECT_TRUE(key_.CallsOf("InitiateForCompany").empty());
  EXPECT_EQ(key_.key().Fetches("DVANUM"), 0);
}

TEST_F(ProcessMetaInfoTest, AProcessWithoutARowIsLoggedAndKeepsItsDefaults) {
  auto meta = key_.StartProcess(10002, 99999);
  EXPECT_EQ(meta->Title(), "");
  EXPECT_EQ(meta->ProcessNumber(), 99999);
  EXPECT_NE(key_.key().Log().find("No se encontraron datos para el proceso 10002/99999"),
            std::string::npos);
  EXPECT_TRUE(key_.CallsOf("InitiateForCompany").empty());
}

TEST_F(ProcessMetaInfoTest, TheDeprecatedRecordsetsAnswerTheirErrors) {
  auto meta = key_.StartProcess(10003, 10262);
  EXPECT_EQ(ErrorOf([&] { Get(*meta, "FieldsInfo_rs"); }), "Init_FieldsInfo no implementado aún");
  EXPECT_NE(ErrorOf([&] { Get(*meta, "ToolbarMenu_rs"); }).find("Deprecated method"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] { Get(*meta, "AsociatedProcesses_rs"); }).find("Deprecated method"),
            std::string::npos);
}

TEST_F(ProcessMetaInfoTest, DropInterfaceReleasesTheSessionAndTheComponent) {
  auto meta = key_.StartProcess(10003, 10262);
  auto master = std::dynamic_pointer_cast<TLogicalComponent>(meta->MasterLogicalComponent());
  ASSERT_NE(master, nullptr);
  CallByName(*meta, "DropInterface", DISPATCH_METHOD);
  EXPECT_TRUE(Get(*meta, "CompanyConnector").IsEmpty());
  EXPECT_TRUE(Get(*meta, "MasterLogicalComponent").IsEmpty());
  EXPECT_EQ(ErrorOf([&] { master->ClassGuid(0); }), "LogicalComponents no inicializado");
}

// A consumer of CUENTAS_LKP outside the process, to see the change marks.
class LookupRefreshTest : public ProcessMetaInfoTest {
 protected:
  void SetUp() override {
    ProcessMetaInfoTest::SetUp();
    meta_ = key_.StartProcess(10003, 10262);
    watcher_->StartUp(key_.Company());
    watched_ = &dynamic_cast<TLookupServer&>(*watcher_->Add("CUENTAS_LKP"));
    ASSERT_FALSE(watched_->HasChangedSinceLastCall());
  }
  ~LookupRefreshTest() override { watcher_->DropInterface(); }

  std::shared_ptr<TProcessMetaInfo> meta_;
  std::shared_ptr<TLookupServers> watcher_ = std::make_shared<TLookupServers>();
  TLookupServer* watched_ = nullptr;
};

TEST_F(LookupRefreshTest, AComponentWithALookupRefreshesThatLookupOnly) {
  meta_->RefreshLookup("CUENTAS_LKP", *key_.KeyInfo());
  EXPECT_TRUE(watched_->HasChangedSinceLastCall());
  EXPECT_EQ(Get(*meta_->LookupServers(), "Count").ToInt32(), 0);
}

TEST_F(LookupRefreshTest, AComponentWithoutALookupRefreshesTheCollectionsFirstItem) {
  TLookupServers& lookups = dynamic_cast<TLookupServers&>(*meta_->LookupServers());
  lookups.Add("CUENTAS_LKP");
  meta_->RefreshLookup("POLIZAS", *key_.KeyInfo());
  EXPECT_TRUE(watched_->HasChangedSinceLastCall());
  EXPECT_EQ(lookups.Count(), 1);
  // An empty collection has nothing to refresh.
  lookups.Delete(Variant(int32_t{0}));
  meta_->RefreshLookup("POLIZAS", *key_.KeyInfo());
  EXPECT_FALSE(watched_->HasChangedSinceLastCall());
}

}  // namespace
}  // namespace orvex
