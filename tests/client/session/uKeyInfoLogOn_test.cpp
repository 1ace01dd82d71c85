// What the key session does without its server: the splash count and its
// messages, the logon list and the forced removal of a logon.
#include "client/session/uKeyInfoLogOn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/session/controller_messages.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/dispatch_object.h"
#include "platform/text.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using Args = std::vector<Variant>;

// A module program's logon: its title, and whether it was dropped.
class TLogonStandIn : public AutomationObject {
 public:
  explicit TLogonStandIn(std::string title) : title_(std::move(title)) {}
  std::string ClassName() const override { return "TLogonStandIn"; }
  bool dropped = false;

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        PropertyGet<TLogonStandIn>("AppTitle", 17, [](TLogonStandIn& l, Args&) { return Variant(l.title_); }),
        Method<TLogonStandIn>("DropInterface", 4,
                              [](TLogonStandIn& l, Args&) {
                                l.dropped = true;
                                return Variant();
                              }),
    };
    return table;
  }

 private:
  std::string title_;
};

class KeySessionTest : public ::testing::Test {
 protected:
  KeySessionTest() {
    test::LogEverything(root_.path());
    session_ = TKeyInfoLogOn::Create("1001", [this](int message) { posted_.push_back(message); });
  }
  ~KeySessionTest() override { ResetLogFileForTests(); }

  test::TempRoot root_;
  std::vector<int> posted_;
  std::shared_ptr<TKeyInfoLogOn> session_;
};

TEST_F(KeySessionTest, TheSplashShowsOnceForNestedCallsAndOnlyForAUser) {
  session_->SetInteractive([] { return true; });
  session_->ShowSplash();
  session_->ShowSplash();
  EXPECT_TRUE(session_->SplashOpen());
  session_->HideSplash();
  session_->HideSplash();
  EXPECT_FALSE(session_->SplashOpen());
  EXPECT_EQ(posted_, (std::vector<int>{kMsgShowSplash, kMsgHideSplash, kMsgHideSplash}));

  // With a logon registered the splash is not shown, though it is counted.
  posted_.clear();
  session_->AddClient(std::make_shared<TLogonStandIn>("Contabilidad"));
  session_->ShowSplash();
  EXPECT_TRUE(session_->SplashOpen());
  EXPECT_EQ(posted_, std::vector<int>{});

  // Without a user nothing is posted; an unmatched hide leaves the count at
  // zero, so the session can still close.
  posted_.clear();
  session_->SetInteractive([] { return false; });
  session_->HideSplash();
  session_->HideSplash();
  EXPECT_EQ(posted_, std::vector<int>{});
  EXPECT_FALSE(session_->SplashOpen());
  session_->DeleteClient(session_->LogOnItem(0));
  session_->ShowSplash();
  EXPECT_TRUE(session_->SplashOpen());
}

TEST_F(KeySessionTest, AForcedRemovalDropsTheLogonAndSaysWhich) {
  auto first = std::make_shared<TLogonStandIn>("Contabilidad");
  auto second = std::make_shared<TLogonStandIn>("Sueldos");
  session_->AddClient(first);
  session_->AddClient(second);
  session_->KillLogon(1);
  EXPECT_EQ(session_->LogOnCount(), 1);
  EXPECT_TRUE(second->dropped);
  EXPECT_FALSE(first->dropped);
  session_->KillLogon(5);  // not there: logged, nothing removed
  EXPECT_EQ(session_->LogOnCount(), 1);
  std::string log = test::ReadFile(LogFile().GetLogFile());
  EXPECT_NE(log.find("Sueldos fue removida "), std::string::npos) << log;
  EXPECT_NE(log.find("Liberando referencias de Logueo () (KLO014)"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvex
