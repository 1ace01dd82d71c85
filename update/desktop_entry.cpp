#include "update/desktop_entry.h"

#include "platform/text.h"

namespace orvex {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
// Characters that oblige a program in "Exec" to be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted program.
constexpr std::string_view kEscaped = "\"`$\\";

[[noreturn]] void Bad(const std::string& reason) {
  throw DesktopEntryError("Lanzador no válido: " + reason);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Quote(std::string_view program) {
  std::string out = "\"";
  for (char c : program) {
    if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

DesktopEntry DesktopEntry::Parse(std::string_view text) {
  if (text.size() > kMaxFileSize) Bad("archivo demasiado grande");
  if (text.find('\0') != std::string_view::npos) Bad("contiene bytes nulos");
  DesktopEntry entry;
  entry.final_newline_ = text.empty() || text.back() == '\n';
  std::vector<std::string> lines = Split(text, '\n');
  if (entry.final_newline_ && !lines.empty()) lines.pop_back();
  for (std::string& line : lines) {
    bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.pop_back();
    entry.crlf_.push_back(crlf);
    entry.lines_.push_back(std::move(line));
  }
  size_t i = 0;
  while (i < entry.lines_.size() && Trim(entry.lines_[i]) != kGroup) ++i;
  if (i == entry.lines_.size()) Bad("falta el grupo [Desktop Entry]");
  entry.group_begin_ = i + 1;
  for (i = entry.group_begin_; i < entry.lines_.size(); ++i) {
    std::string t = Trim(entry.lines_[i]);
    if (!t.empty() && t.front() == '[') break;
  }
  entry.group_end_ = i;
  if (std::optional<size_t> exec = entry.FindKey("Exec")) SplitExec(entry.ValueAt(*exec));
  return entry;
}

std::string DesktopEntry::Serialize() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (crlf_[i]) out += '\r';
    if (i + 1 < lines_.size() || final_newline_) out += '\n';
  }
  return out;
}

std::optional<size_t> DesktopEntry::FindKey(std::string_view key) const {
  for (size_t i = group_begin_; i < group_end_; ++i) {
    const std::string& line = lines_[i];
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line.front() == '#') continue;
    if (Trim(std::string_view(line).substr(0, eq)) == key) return i;
  }
  return std::nullopt;
}

std::string DesktopEntry::ValueAt(size_t line) const {
  const std::string& l = lines_[line];
  return TrimLeft(std::string_view(l).substr(l.find('=') + 1));
}

void DesktopEntry::SetValueAt(size_t line, const std::string& value) {
  std::string& l = lines_[line];
  l = l.substr(0, l.find('=') + 1) + value;
}

DesktopEntry::ExecParts DesktopEntry::SplitExec(std::string_view value) {
  ExecParts parts;
  size_t i = 0;
  if (!value.empty() && value.front() == '"') {
    parts.quoted = true;
    for (i = 1; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      parts.program.push_back(value[i]);
    }
    if (i >= value.size()) Bad("comillas sin cerrar en Exec");
    ++i;
  } else {
    while (i < value.size() && !IsBlank(value[i])) parts.program.push_back(value[i++]);
  }
  while (i < value.size() && IsBlank(value[i])) ++i;
  parts.arguments = std::string(value.substr(i));
  return parts;
}

std::string DesktopEntry::TargetPath() const {
  std::optional<size_t> exec = FindKey("Exec");
  return exec ? SplitExec(ValueAt(*exec)).program : "";
}

std::string DesktopEntry::Arguments() const {
  std::optional<size_t> exec = FindKey("Exec");
  return exec ? SplitExec(ValueAt(*exec)).arguments : "";
}

void DesktopEntry::SetTargetAndArguments(std::string_view program, std::string_view arguments) {
  std::optional<size_t> exec = FindKey("Exec");
  if (!exec) Bad("no tiene Exec");
  for (std::string_view t : {program, arguments})
    if (t.find_first_of("\r\n") != std::string_view::npos) Bad("texto con saltos de línea");
  ExecParts old = SplitExec(ValueAt(*exec));
  bool quote = old.quoted || program.find_first_of(kReserved) != std::string_view::npos;
  std::string value = quote ? Quote(program) : std::string(program);
  if (!arguments.empty()) value += " " + std::string(arguments);
  SetValueAt(*exec, value);
  if (std::optional<size_t> try_exec = FindKey("TryExec");
      try_exec && ValueAt(*try_exec) == old.program)
    SetValueAt(*try_exec, std::string(program));
}

}  // namespace orvex
