// A launcher file (".desktop", the freedesktop.org desktop entry format) as
// our installations write them for the product's programs on Linux, read and
// written for what the conversion of shortcuts needs: the program and the
// arguments of the "Exec" key of the "[Desktop Entry]" group, and "TryExec"
// when it names the same program. Every other line is kept as it was.
//
// The program is the first word of "Exec": up to the first blank, or, when it
// starts with a double quote, up to the closing quote, a backslash inside the
// quotes taking the next character as it is. The arguments are the rest of
// the line after the blanks that follow the program. A program written back
// is quoted when it was quoted or holds a character the format reserves.
//
// Parse rejects what is no text launcher with DesktopEntryError (Spanish
// what()). Values; no threads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class DesktopEntryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DesktopEntry {
 public:
  // The largest launcher we read.
  static constexpr size_t kMaxFileSize = 1u << 20;

  static DesktopEntry Parse(std::string_view text);
  std::string Serialize() const;

  // The program of "Exec" (unquoted); empty when there is no "Exec".
  std::string TargetPath() const;
  // The text after the program; empty when there is none.
  std::string Arguments() const;
  // Rewrites "Exec" (and "TryExec" when it named the old program). Throws
  // DesktopEntryError when there is no "Exec" or the texts hold a line break.
  void SetTargetAndArguments(std::string_view program, std::string_view arguments);

 private:
  struct ExecParts {
    std::string program;
    std::string arguments;
    bool quoted = false;
  };
  static ExecParts SplitExec(std::string_view value);
  std::optional<size_t> FindKey(std::string_view key) const;
  std::string ValueAt(size_t line) const;
  void SetValueAt(size_t line, const std::string& value);

  std::vector<std::string> lines_;  // without their line ends
  std::vector<bool> crlf_;          // whether each line ended in "\r\n"
  bool final_newline_ = true;
  size_t group_begin_ = 0;  // first line after "[Desktop Entry]"
  size_t group_end_ = 0;    // the next group's line, or the end
};

}  // namespace orvex
