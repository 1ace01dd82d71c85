// The user interface as the core sees it: a question with a choice of
// answers, or a message to acknowledge. Code that may need the user goes
// through this interface, never through a toolkit, so that it runs the same
// whether a user is there (the Qt implementation, in the ui/ folders), no one
// is (HeadlessUi) or a test answers (ScriptedUi).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

// What a dialog looks like: it decides the icon and the title, not the answers.
enum class UiKind { kInformation, kWarning, kError, kConfirmation };

// The buttons a question offers and the answer it gives. kNone is the answer
// of a question no one answered.
enum class UiAnswer { kNone, kOk, kYes, kNo, kCancel, kRetry, kYesToAll };

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Asks `text` offering `buttons`; returns the button chosen, which is one of
  // `buttons` or kNone.
  virtual UiAnswer Ask(UiKind kind, const std::string& text,
                       const std::vector<UiAnswer>& buttons) = 0;
  // Shows `text` until the user acknowledges it.
  virtual void ShowMessage(UiKind kind, const std::string& text) = 0;
};

// The answer that changes nothing: Cancel when offered, else No, else OK,
// else kNone. This is how a question answers itself when no one is there:
// the failure that raised it stands.
UiAnswer StopAnswer(const std::vector<UiAnswer>& buttons);

// For a process without an interactive user: asks no one, answers every
// question with StopAnswer, and writes questions and messages to the log.
class HeadlessUi : public UserInterface {
 public:
  UiAnswer Ask(UiKind kind, const std::string& text,
               const std::vector<UiAnswer>& buttons) override;
  void ShowMessage(UiKind kind, const std::string& text) override;
};

// For tests: answers from a queue given in advance and records what it was
// asked. A question that finds the queue empty, or whose queued answer is
// not among its buttons, gets StopAnswer, as without a user.
class ScriptedUi : public UserInterface {
 public:
  struct Entry {
    UiKind kind;
    std::string text;
    std::vector<UiAnswer> buttons;  // empty for a message
  };

  explicit ScriptedUi(std::vector<UiAnswer> answers = {});

  UiAnswer Ask(UiKind kind, const std::string& text,
               const std::vector<UiAnswer>& buttons) override;
  void ShowMessage(UiKind kind, const std::string& text) override;

  // Questions and messages in the order they came.
  const std::vector<Entry>& Log() const { return log_; }
  // Answers not used yet.
  size_t Pending() const { return answers_.size(); }

 private:
  std::deque<UiAnswer> answers_;
  std::vector<Entry> log_;
};

// The process's interface: a HeadlessUi until a program installs another one
// at start-up with SetUi, before other threads use it.
UserInterface& Ui();
void SetUi(std::unique_ptr<UserInterface> ui);

}  // namespace orvex
