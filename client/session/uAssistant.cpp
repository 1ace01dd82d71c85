#include "client/session/uAssistant.h"

#include <algorithm>

#include "client/data/uVarResult.h"
#include "client/data/velmocli_library.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

// Message-box flags and answers as the platform numbers them.
constexpr int32_t kButtonsMask = 0x0F;
constexpr int32_t kOkCancel = 1, kAbortRetryIgnore = 2, kYesNoCancel = 3, kYesNo = 4, kRetryCancel = 5;
constexpr int32_t kIconMask = 0xF0;
constexpr int32_t kIconError = 0x10, kIconQuestion = 0x20, kIconWarning = 0x30;
constexpr int32_t kIdOk = 1, kIdCancel = 2, kIdRetry = 4, kIdYes = 6, kIdNo = 7;

constexpr int32_t kQuestionFlags = 8228;     // task-modal, question icon, Yes and No
constexpr int32_t kWarningFlags = 8240;      // task-modal, warning icon
constexpr int32_t kInformationFlags = 8256;  // task-modal, information icon
constexpr int32_t kHideDetailFlag = 0x200000;
constexpr int32_t kExplainedFlag = 0x40000;
constexpr int32_t kAnswerExplain = 11;

// Error codes whose detail the message-box object does not show.
bool DetailHidden(int32_t code) {
  static constexpr int32_t kCodes[] = {149, 150, 153, 155, 156, 157, 158, 161};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

int32_t AnswerNumber(UiAnswer answer) {
  switch (answer) {
    case UiAnswer::kOk:
      return kIdOk;
    case UiAnswer::kYes:
    case UiAnswer::kYesToAll:
      return kIdYes;
    case UiAnswer::kNo:
      return kIdNo;
    case UiAnswer::kRetry:
      return kIdRetry;
    case UiAnswer::kCancel:
      return kIdCancel;
    case UiAnswer::kNone:
      break;
  }
  return 0;
}

Variant Call(const DispatchPtr& object, const char* name, std::vector<Variant> args) {
  return CallByName(*object, name, DISPATCH_METHOD, std::move(args));
}

}  // namespace

int32_t SystemMessageBox(const std::string& text, const std::string& title, int32_t flags) {
  UiKind kind = UiKind::kInformation;
  switch (flags & kIconMask) {
    case kIconError:
      kind = UiKind::kError;
      break;
    case kIconQuestion:
      kind = UiKind::kConfirmation;
      break;
    case kIconWarning:
      kind = UiKind::kWarning;
      break;
  }
  std::vector<UiAnswer> buttons;
  switch (flags & kButtonsMask) {
    case kOkCancel:
      buttons = {UiAnswer::kOk, UiAnswer::kCancel};
      break;
    case kAbortRetryIgnore:
    case kRetryCancel:
      buttons = {UiAnswer::kRetry, UiAnswer::kCancel};
      break;
    case kYesNoCancel:
      buttons = {UiAnswer::kYes, UiAnswer::kNo, UiAnswer::kCancel};
      break;
    case kYesNo:
      buttons = {UiAnswer::kYes, UiAnswer::kNo};
      break;
    default:
      buttons = {UiAnswer::kOk};
      break;
  }
  const std::string shown = title.empty() ? text : title + ": " + text;
  return AnswerNumber(Ui().Ask(kind, shown, buttons));
}

TAssistant::TAssistant(std::function<bool()> interactive) : interactive_(std::move(interactive)) {
  if (!interactive_) interactive_ = [] { return TOvApplication::IsInteractiveUser(); };
}

DispatchPtr TAssistant::EnsureMessageBoxObject() {
  if (!message_box_ && Interactive()) {
    try {
      message_box_ = CreateAutomationObject(kMessageBoxProgId);
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, "No fue posible crear la clase DVMsg.VelmoMessageBox - (Ass001)", e);
    }
  }
  return message_box_;
}

bool TAssistant::StartUp(DispatchPtr logon) {
  logon_ = std::move(logon);
  return true;
}

int32_t TAssistant::MessageBox(int32_t window, const std::string& text, const std::string& title, int32_t flags) {
  int32_t answer = 0;
  if (Interactive()) {
    if (DispatchPtr object = EnsureMessageBoxObject()) {
      answer = Call(object, "MessageBox",
                    {Variant(window), Variant(text), Variant(title), Variant(flags)})
                   .ToInt32();
    } else {
      answer = SystemMessageBox(text, title, flags);
    }
  }
  LogFile().Write(ltMsg, text);
  return answer;
}

bool TAssistant::QuestionBox(int32_t window, const std::string& text) {
  if (!Interactive()) {
    LogFile().Write(ltMsg, text + " - Si (respuesta automática)");
    return true;
  }
  return MessageBox(window, text, "Confirmación", kQuestionFlags) == kIdYes;
}

void TAssistant::WarningBox(int32_t window, const std::string& text) {
  if (Interactive()) {
    MessageBox(window, text, "Atención", kWarningFlags);
  } else {
    LogFile().Write(ltMsg, text);
  }
}

void TAssistant::InformationBox(int32_t window, const std::string& text) {
  if (Interactive()) {
    MessageBox(window, text, "Información", kInformationFlags);
  } else {
    LogFile().Write(ltMsg, text);
  }
}

int32_t TAssistant::MessageDetailedBox(int32_t window, const std::string& text, int32_t error_code,
                                       const std::string& detail, const std::string& title, int32_t flags) {
  DispatchPtr object = EnsureMessageBoxObject();
  if (!Interactive()) {
    LogFile().Write(ltMsg, text + " (" + detail + ")");
    return 0;
  }
  if (!object) {
    const std::string shown = text + " (" + detail + ")";
    int32_t answer = SystemMessageBox(shown, title, flags);
    LogFile().Write(ltMsg, shown);
    return answer;
  }
  std::string shown_detail = detail;
  int32_t shown_flags = flags;
  if (DetailHidden(error_code)) {
    shown_detail.clear();
    shown_flags |= kHideDetailFlag;
  } else if (error_code > 0 && !detail.empty()) {
    shown_flags |= kHideDetailFlag;
  }
  int32_t answer = Call(object, "MessageDetailedBox",
                        {Variant(window), Variant(text), Variant(shown_detail), Variant(title), Variant(shown_flags)})
                       .ToInt32();
  LogFile().Write(ltMsg, text + " (" + shown_detail + ")");
  if (answer != kAnswerExplain) return answer;

  std::string explained = GetDetailedMsg(error_code, detail);
  if (explained.empty()) explained = "No fue posible obtener más información.";
  answer = Call(object, "MessageDetailedBox",
                {Variant(window), Variant(text), Variant(explained), Variant(title), Variant(flags | kExplainedFlag)})
               .ToInt32();
  LogFile().Write(ltMsg, text + " (" + explained + ")");
  return answer;
}

void TAssistant::PlayAgent(int32_t window, const std::string& action) {
  if (!Interactive()) return;
  if (DispatchPtr object = EnsureMessageBoxObject()) Call(object, "Play", {Variant(window), Variant(action)});
}

void TAssistant::ReleaseAgent() {
  if (message_box_) Call(message_box_, "CloseAgent", {});
  message_box_.reset();
}

// The explanation comes from the application server through the logon's
// data shortcut; the logon's own errors travel as the call's error.
std::string TAssistant::GetDetailedMsg(int32_t error_code, const std::string& native_message) {
  if (!logon_) return "No hay más información disponible.";
  std::string descriptor;
  Variant session = CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET);
  if (DispatchPtr company = session.IsEmptyOrNull() ? nullptr : session.ToDispatch()) {
    descriptor = CallByName(*company, "ClientDescriptor", DISPATCH_PROPERTYGET).ToText();
  }
  Variant input = Variant::Array(VT_VARIANT, {{0, 3}});
  input.MutableArray().Set({0}, Variant(error_code));
  input.MutableArray().Set({1}, Variant(native_message));
  input.MutableArray().Set({2}, Variant(descriptor));
  Variant output = Variant::Array(VT_VARIANT, {{0, 3}});
  Variant result = Call(logon_, "Execute", {Variant("TranslateDBMsgError"), input, Variant::ByRef(&output)});
  std::string error_text;
  if (ResultText(result, error_text)) return error_text;
  std::string text = output.Array().Get({2}).ToText();
  return text.empty() ? "No hay más información disponible." : text;
}

void TAssistant::DropInterface() {
  logon_.reset();
  message_box_.reset();
}

const MemberTable& TAssistant::Members() const {
  using Args = std::vector<Variant>;
  auto text = [](Args& args, size_t i) { return Argument(args, i).Deref().ToText(); };
  auto number = [](Args& args, size_t i) { return Argument(args, i).Deref().ToInt32(); };
  static const MemberTable table = VelmoCliMembers(
      "IAssistant", "TAssistant",
      {
          Method<TAssistant>("StartUp", 0,
                             [](TAssistant& a, Args& args) {
                               return Variant(a.StartUp(Argument(args, 0).Deref().ToDispatch()));
                             }),
          Method<TAssistant>("MessageBox", 0,
                             [=](TAssistant& a, Args& args) {
                               return Variant(a.MessageBox(number(args, 0), text(args, 1), text(args, 2),
                                                           number(args, 3)));
                             }),
          Method<TAssistant>("QuestionBox", 0,
                             [=](TAssistant& a, Args& args) {
                               return Variant(a.QuestionBox(number(args, 0), text(args, 1)));
                             }),
          Method<TAssistant>("WarningBox", 0,
                             [=](TAssistant& a, Args& args) {
                               a.WarningBox(number(args, 0), text(args, 1));
                               return Variant();
                             }),
          Method<TAssistant>("InformationBox", 0,
                             [=](TAssistant& a, Args& args) {
                               a.InformationBox(number(args, 0), text(args, 1));
                               return Variant();
                             }),
          Method<TAssistant>("MessageDetailedBox", 0,
                             [=](TAssistant& a, Args& args) {
                               return Variant(a.MessageDetailedBox(number(args, 0), text(args, 1), number(args, 2),
                                                                   text(args, 3), text(args, 4), number(args, 5)));
                             }),
          Method<TAssistant>("PlayAgent", 0,
                             [=](TAssistant& a, Args& args) {
                               a.PlayAgent(number(args, 0), text(args, 1));
                               return Variant();
                             }),
          Method<TAssistant>("ReleaseAgent", 0,
                             [](TAssistant& a, Args&) {
                               a.ReleaseAgent();
                               return Variant();
                             }),
          Method<TAssistant>("GetDetailedMsg", 0,
                             [=](TAssistant& a, Args& args) {
                               return Variant(a.GetDetailedMsg(number(args, 0), text(args, 1)));
                             }),
          Method<TAssistant>("DropInterface", 0,
                             [](TAssistant& a, Args&) {
                               a.DropInterface();
                               return Variant();
                             }),
      });
  return table;
}

}  // namespace orvex
