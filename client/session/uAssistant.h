// The assistant: shows messages to the user for module programs and for
// VelmoCli itself. With an interactive user it uses the message-box object
// "DVMsg.VelmoMessageBox" when one can be created, and otherwise the
// program's own message box (the UI interface); without one it answers by
// itself and writes the message to the log.
//
// Answers keep the platform's numbers: 1 OK, 2 Cancel, 6 Yes, 7 No, and 11
// from the message-box object asks for a fuller explanation, which the
// application server gives through the logical process
// "TranslateDBMsgError".
//
// Thread rule: the program's main loop.
#pragma once

#include <functional>
#include <string>

#include "platform/automation/dispatch_object.h"

namespace orvex {

inline constexpr const char* kMessageBoxProgId = "DVMsg.VelmoMessageBox";

class TAssistant : public AutomationObject {
 public:
  // `interactive` tells whether a user is there to answer (by default the
  // process's interactive-user rule).
  explicit TAssistant(std::function<bool()> interactive = {});
  std::string ClassName() const override { return "TAssistant"; }

  bool StartUp(DispatchPtr logon);
  int32_t MessageBox(int32_t window, const std::string& text, const std::string& title, int32_t flags);
  bool QuestionBox(int32_t window, const std::string& text);
  void WarningBox(int32_t window, const std::string& text);
  void InformationBox(int32_t window, const std::string& text);
  int32_t MessageDetailedBox(int32_t window, const std::string& text, int32_t error_code,
                             const std::string& detail, const std::string& title, int32_t flags);
  void PlayAgent(int32_t window, const std::string& action);
  void ReleaseAgent();
  std::string GetDetailedMsg(int32_t error_code, const std::string& native_message);
  void DropInterface();

 protected:
  const MemberTable& Members() const override;

 private:
  bool Interactive() const { return interactive_(); }
  // The message-box object, created once it is needed; nullptr when it
  // cannot be (every use tries again).
  DispatchPtr EnsureMessageBoxObject();

  std::function<bool()> interactive_;
  DispatchPtr logon_;
  DispatchPtr message_box_;
};

// The program's own message box: the question or message through Ui(), the
// buttons and icon taken from `flags` as the platform encodes them; the
// answer in the platform's numbers.
int32_t SystemMessageBox(const std::string& text, const std::string& title, int32_t flags);

}  // namespace orvex
