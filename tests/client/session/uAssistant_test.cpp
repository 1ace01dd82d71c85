// The audit object and the assistant: answers without a user, the
// program's own message box, and the message-box object with its
// "explain more" round through the logon.
#include "client/session/uAssistant.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/session/uAudit.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/automation/class_registry.h"
#include "platform/text.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using Args = std::vector<Variant>;

// A message-box object that records its calls and answers from a list.
struct BoxCall {
  std::string member;
  std::string text;
  std::string detail;
  int32_t flags = 0;
};

// TRecordingBox stands in for the message-box object. InstallBox registers it under
// kMessageBoxProgId, so the assistant creates it instead of a real box. It appends every call to
// the fixture's shared vector and answers from its own queue.
class TRecordingBox : public AutomationObject {
 public:
  // calls is held by reference, so the vector must outlive every box; the fixture's calls_ lives
  // as long as the fixture.
  TRecordingBox(std::vector<BoxCall>& calls, std::vector<int32_t> answers)
      : calls_(calls), answers_(std::move(answers)) {}
  std::string ClassName() const override { return "TRecordingBox"; }

 protected:
  // The table is static, so it is built once and shared by every instance; the lambdas reach each
  // object's own state through their first parameter. The numbers 1, 2 and 4 are the members'
  // dispatch ids.
  const MemberTable& Members() const override {
    static const MemberTable table{
        Method<TRecordingBox>("MessageBox", 1,
                              [](TRecordingBox& b, Args& args) {
                                // For MessageBox, argument 1 is recorded as the text and argument
                                // 3 as the flags; the detail stays empty and the other arguments
                                // are ignored.
                                b.calls_.push_back({"MessageBox", Argument(args, 1).ToText(), "",
                                                    Argument(args, 3).ToInt32()});
                                return Variant(b.Next());
                              }),
        Method<TRecordingBox>("MessageDetailedBox", 2,
                              [](TRecordingBox& b, Args& args) {
                                // For MessageDetailedBox the text is argument 1, the detail
                                // argument 2 and the flags argument 4.
                                b.calls_.push_back({"MessageDetailedBox", Argument(args, 1).ToText(),
                                                    Argument(args, 2).ToText(), Argument(args, 4).ToInt32()});
                                return Variant(b.Next());
                              }),
        Method<TRecordingBox>("CloseAgent", 4,
                              [](TRecordingBox& b, Args&) {
                                // CloseAgent only records an entry with empty fields and zero
                                // flags, so a test can see that the agent was released.
                                b.calls_.push_back({"CloseAgent", "", "", 0});
                                return Variant();
                              }),
    };
    return table;
  }

 private:
  // Answers are taken from the front in order, and once the list is empty every further call
  // answers 1. With answers {11, 6}, the first call gets 11, the second 6 and a third would get 1.
  int32_t Next() {
    if (answers_.empty()) return 1;
    int32_t answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  std::vector<BoxCall>& calls_;
  std::vector<int32_t> answers_;
};

// A logon whose data shortcut explains database errors.
class TExplainingLogon : public AutomationObject {
 public:
  std::string ClassName() const override { return "TExplainingLogon"; }
  // Each Execute request is stored as command, code and message joined by spaces, e.g.
  // "TranslateDBMsgError 2627 Violation of PRIMARY KEY".
  std::vector<std::string> asked;

 protected:
  // ActiveSession, which always returns an empty Variant, and Execute are the only members in this
  // table.
  const MemberTable& Members() const override {
    static const MemberTable table{
        PropertyGet<TExplainingLogon>("ActiveSession", 206, [](TExplainingLogon&, Args&) { return Variant(); }),
        Method<TExplainingLogon>("Execute", 204,
                                 [](TExplainingLogon& l, Args& args) {
                                   // Argument 0 is the command name. Argument 1 is a by-reference
                                   // array whose element 0 is the error code and element 1 the
                                   // server's message.
                                   const SafeArray& input = Argument(args, 1).Deref().Array();
                                   l.asked.push_back(Argument(args, 0).ToText() + " " + input.Get({0}).ToText() +
                                                     " " + input.Get({1}).ToText());
                                   // Argument 2 is a by-reference output array. Element 2 receives
                                   // the explanation, which the assistant shows as the detail of
                                   // its second box.
                                   Variant& output = Argument(args, 2).DerefMutable();
                                   output.MutableArray().Set({2}, Variant("La clave está repetida"));
                                   return Variant();
                                 }),
    };
    return table;
  }
};

// Each test logs everything under a temporary root and starts with an empty class registry. No
// message-box object exists unless a test calls InstallBox.
class AssistantTest : public ::testing::Test {
 protected:
  AssistantTest() {
    test::LogEverything(root_.path());
    ClassRegistry::Instance().Clear();
  }
  // Teardown puts back a HeadlessUi in place of any ScriptedUi a test installed, empties the
  // registry again and resets the log file, so the next test starts from scratch.
  ~AssistantTest() override {
    SetUi(std::make_unique<HeadlessUi>());
    ClassRegistry::Instance().Clear();
    ResetLogFileForTests();
  }
  std::string Log() { return test::ReadFile(LogFile().GetLogFile()); }

  // The message-box object of this process answers `answers` in turn.
  void InstallBox(std::vector<int32_t> answers) {
    ClassInfo info;
    info.prog_id = kMessageBoxProgId;
    info.clsid = "{0D3F5A11-2B4C-4E6D-8F70-91A2B3C4D5E6}";
    // answers is captured by value, so every box the registry creates starts with the full list,
    // while all boxes append to the same calls_.
    info.create = [this, answers] { return std::make_shared<TRecordingBox>(calls_, answers); };
    ClassRegistry::Instance().Add(info);
  }

  test::TempRoot root_;
  std::vector<BoxCall> calls_;
};

// The predicate returns false, so no user is present: QuestionBox answers yes by itself and both
// boxes return 0. Every message goes to the log, the detailed one as "text (detail)".
TEST_F(AssistantTest, WithoutAUserItAnswersByItselfAndLogs) {
  TAssistant assistant([] { return false; });
  EXPECT_TRUE(assistant.QuestionBox(0, "¿Borra el asiento?"));
  assistant.WarningBox(0, "Cuidado");
  EXPECT_EQ(assistant.MessageDetailedBox(0, "Falló", 150, "detalle", "Error", 0), 0);
  EXPECT_EQ(assistant.MessageBox(0, "Hola", "Título", 0), 0);
  std::string log = Log();
  EXPECT_NE(log.find("¿Borra el asiento? - Si (respuesta automática)"), std::string::npos) << log;
  EXPECT_NE(log.find("Cuidado"), std::string::npos);
  EXPECT_NE(log.find("Falló (detalle)"), std::string::npos);
  EXPECT_NE(log.find("Hola"), std::string::npos);
}

// The predicate says a user is present, but creating the message-box object fails. The question
// then goes to the UI installed with SetUi, so answering Yes gives true and No gives false.
TEST_F(AssistantTest, WithoutTheMessageBoxObjectTheProgramsOwnBoxAnswers) {
  // Nothing is registered as the message-box object here.
  for (auto [answer, expected] : {std::pair{UiAnswer::kYes, true}, std::pair{UiAnswer::kNo, false}}) {
    auto ui = std::make_unique<ScriptedUi>(std::vector<UiAnswer>{answer});
    ScriptedUi* asked = ui.get();
    SetUi(std::move(ui));
    TAssistant assistant([] { return true; });
    EXPECT_EQ(assistant.QuestionBox(0, "¿Sigue?"), expected);
    ASSERT_EQ(asked->Log().size(), 1u);
    EXPECT_EQ(asked->Log()[0].kind, UiKind::kConfirmation);
    EXPECT_EQ(asked->Log()[0].buttons, (std::vector<UiAnswer>{UiAnswer::kYes, UiAnswer::kNo}));
    EXPECT_NE(asked->Log()[0].text.find("¿Sigue?"), std::string::npos);
  }
  EXPECT_NE(Log().find("No fue posible crear la clase DVMsg.VelmoMessageBox - (Ass001)"), std::string::npos);
}

// For codes 150 and 161 the detail is blanked, while 7 keeps it. All three get bit 0x200000 added
// to the flags; 0 and -3 pass through unmarked, and the caller's 0x10 bit survives in every case.
TEST_F(AssistantTest, DetailOfTheListedErrorsIsHiddenAndMarked) {
  struct Case {
    int32_t code;
    std::string detail;
    std::string shown;
    bool marked;
  };
  for (const Case& c : {Case{150, "clave duplicada", "", true}, Case{161, "", "", true},
                        Case{7, "tabla bloqueada", "tabla bloqueada", true}, Case{0, "aviso", "aviso", false},
                        Case{-3, "aviso", "aviso", false}}) {
    // Each case clears the calls and the registry and installs a fresh box answering 1, so
    // calls_[0] is that case's only call.
    calls_.clear();
    ClassRegistry::Instance().Clear();
    InstallBox({1});
    TAssistant assistant([] { return true; });
    EXPECT_EQ(assistant.MessageDetailedBox(0, "Falló", c.code, c.detail, "Error", 0x10), 1);
    ASSERT_EQ(calls_.size(), 1u) << c.code;
    EXPECT_EQ(calls_[0].detail, c.shown) << c.code;
    EXPECT_EQ((calls_[0].flags & 0x200000) != 0, c.marked) << c.code;
    EXPECT_EQ(calls_[0].flags & 0x10, 0x10);
  }
}

// The first box answers 11. The assistant then asks the logon once, through Execute, and shows a
// second box with the server's text as the detail. That box's answer, 6, is what
// MessageDetailedBox returns.
TEST_F(AssistantTest, AskedToExplainItAsksTheServerOnceAndShowsTheAnswer) {
  InstallBox({11, 6});
  auto logon = std::make_shared<TExplainingLogon>();
  TAssistant assistant([] { return true; });
  // StartUp hands the assistant the logon whose Execute it uses to translate the error.
  assistant.StartUp(logon);
  EXPECT_EQ(assistant.MessageDetailedBox(0, "No se pudo grabar", 2627, "Violation of PRIMARY KEY", "Error", 0), 6);
  ASSERT_EQ(logon->asked.size(), 1u);
  EXPECT_EQ(logon->asked[0], "TranslateDBMsgError 2627 Violation of PRIMARY KEY");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].detail, "La clave está repetida");
  // The second box carries bit 0x40000.
  EXPECT_NE(calls_[1].flags & 0x40000, 0);
  EXPECT_EQ(calls_[1].flags & 0x200000, 0);  // the caller's flags, not the first call's

  // Releasing the agent ends with a CloseAgent call on the box.
  assistant.ReleaseAgent();
  EXPECT_EQ(calls_.back().member, "CloseAgent");
}

// Reading each of the three audit properties by name on a fresh TAudit yields false.
TEST(Audit, NothingIsToBeAudited) {
  auto audit = std::make_shared<TAudit>();
  for (const char* name : {"AuditTechnicalEvent", "AuditLogicalEvent", "AuditSecurityEvent"}) {
    EXPECT_FALSE(CallByName(*audit, name, DISPATCH_PROPERTYGET).ToBool()) << name;
  }
}

}  // namespace
}  // namespace orvex
