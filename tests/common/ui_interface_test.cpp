#include "common/ui_interface.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using A = UiAnswer;

TEST(UiInterfaceTest, TheStopAnswerChangesNothing) {
  struct Case {
    std::vector<A> buttons;
    A answer;
  };
  const Case cases[] = {
      {{A::kRetry, A::kCancel}, A::kCancel},
      {{A::kYes, A::kNo, A::kCancel, A::kYesToAll}, A::kCancel},
      {{A::kYes, A::kNo}, A::kNo},
      {{A::kOk}, A::kOk},
      {{A::kYes}, A::kNone},
      {{}, A::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(StopAnswer(c.buttons), c.answer);
}

TEST(UiInterfaceTest, HeadlessAnswersByItself) {
  test::TempRoot root;
  HeadlessUi ui;
  EXPECT_EQ(ui.Ask(UiKind::kConfirmation, "¿Desea reemplazarlo?", {A::kYes, A::kNo}), A::kNo);
  ui.ShowMessage(UiKind::kError, "Mensaje");  // goes to the log, returns at once
}

TEST(UiInterfaceTest, ScriptedAnswersFromItsQueueAndRecords) {
  ScriptedUi ui({A::kRetry, A::kYesToAll});
  EXPECT_EQ(ui.Ask(UiKind::kError, "uno", {A::kRetry, A::kCancel}), A::kRetry);
  // A queued answer the question does not offer counts as no answer.
  EXPECT_EQ(ui.Ask(UiKind::kError, "dos", {A::kRetry, A::kCancel}), A::kCancel);
  ui.ShowMessage(UiKind::kInformation, "tres");
  EXPECT_EQ(ui.Ask(UiKind::kConfirmation, "cuatro", {A::kYes, A::kNo}), A::kNo);
  ASSERT_EQ(ui.Log().size(), 4u);
  EXPECT_EQ(ui.Log()[1].text, "dos");
  EXPECT_EQ(ui.Log()[2].kind, UiKind::kInformation);
  EXPECT_TRUE(ui.Log()[2].buttons.empty());
  EXPECT_EQ(ui.Pending(), 0u);
}

TEST(UiInterfaceTest, TheProcessInterfaceIsHeadlessUntilReplaced) {
  EXPECT_NE(dynamic_cast<HeadlessUi*>(&Ui()), nullptr);
  SetUi(std::make_unique<ScriptedUi>());
  EXPECT_NE(dynamic_cast<ScriptedUi*>(&Ui()), nullptr);
  SetUi(nullptr);
  EXPECT_NE(dynamic_cast<HeadlessUi*>(&Ui()), nullptr);
}

}  // namespace
}  // namespace orvex
