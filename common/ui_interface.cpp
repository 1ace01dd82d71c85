#include "common/ui_interface.h"

#include <algorithm>

#include "common/uOvWriteToLog.h"

namespace orvex {
namespace {

bool Offers(const std::vector<UiAnswer>& buttons, UiAnswer answer) {
  return std::find(buttons.begin(), buttons.end(), answer) != buttons.end();
}

std::unique_ptr<UserInterface>& Installed() {
  static std::unique_ptr<UserInterface> ui = std::make_unique<HeadlessUi>();
  return ui;
}

}  // namespace

UiAnswer StopAnswer(const std::vector<UiAnswer>& buttons) {
  for (UiAnswer answer : {UiAnswer::kCancel, UiAnswer::kNo, UiAnswer::kOk}) {
    if (Offers(buttons, answer)) return answer;
  }
  return UiAnswer::kNone;
}

UiAnswer HeadlessUi::Ask(UiKind kind, const std::string& text,
                         const std::vector<UiAnswer>& buttons) {
  LogFile().Write(ltMsg, text);
  return StopAnswer(buttons);
}

void HeadlessUi::ShowMessage(UiKind kind, const std::string& text) {
  LogFile().Write(kind == UiKind::kError ? ltError : ltMsg, text);
}

ScriptedUi::ScriptedUi(std::vector<UiAnswer> answers)
    : answers_(answers.begin(), answers.end()) {}

UiAnswer ScriptedUi::Ask(UiKind kind, const std::string& text,
                         const std::vector<UiAnswer>& buttons) {
  log_.push_back({kind, text, buttons});
  if (answers_.empty()) return StopAnswer(buttons);
  UiAnswer answer = answers_.front();
  answers_.pop_front();
  return Offers(buttons, answer) ? answer : StopAnswer(buttons);
}

void ScriptedUi::ShowMessage(UiKind kind, const std::string& text) {
  log_.push_back({kind, text, {}});
}

UserInterface& Ui() { return *Installed(); }

void SetUi(std::unique_ptr<UserInterface> ui) {
  Installed() = ui ? std::move(ui) : std::make_unique<HeadlessUi>();
}

}  // namespace orvex
