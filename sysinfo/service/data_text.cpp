#include "sysinfo/service/data_text.h"

#include <array>

#include "platform/text.h"

namespace orvex {

std::string SysInfoErrorText(std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(kSysInfoException) + "=" + text + std::string(kCrLf);
}

bool IsSysInfoError(std::string_view text) {
  return text.find(kSysInfoException) != std::string_view::npos;
}

void DataText::Set(std::string_view name, std::string_view value) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (!EqualsNoCase(it->first, name)) continue;
    if (value.empty()) lines_.erase(it);
    else it->second = std::string(value);
    return;
  }
  lines_.emplace_back(std::string(name), std::string(value));
}

bool DataText::Has(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    if (EqualsNoCase(n, name)) return true;
  }
  return false;
}

std::string DataText::Get(std::string_view name) const {
  for (const auto& [n, v] : lines_) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

std::string DataText::Text() const {
  std::string text;
  for (const auto& [name, value] : lines_) {
    text += name;
    text += '=';
    text += value;
    text += kCrLf;
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> ParseDataText(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::string line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return lines;
}

TypedValue ParseTypedValue(std::string_view value) {
  static const std::array<std::pair<std::string_view, SysInfoTag>, 4> kTags = {{
      {"<S>", SysInfoTag::kString},
      {"<B>", SysInfoTag::kBoolean},
      {"<N>", SysInfoTag::kInteger},
      {"<Y>", SysInfoTag::kBinary},
  }};
  for (const auto& [tag, type] : kTags) {
    if (value.find(tag) == std::string_view::npos) continue;
    return {ReplaceAll(std::string(value), tag, ""), type};
  }
  return {std::string(value), SysInfoTag::kString};
}

std::vector<TypedLine> ParseTypedInput(std::string_view text) {
  std::vector<TypedLine> lines;
  for (auto& [name, value] : ParseDataText(text)) {
    lines.push_back({name, ParseTypedValue(value)});
  }
  return lines;
}

std::string BoolText(bool value) { return value ? "True" : "False"; }

bool ParseBoolText(std::string_view text, bool& value) {
  std::string t = Trim(text);
  if (EqualsNoCase(t, "True")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(t, "False")) {
    value = false;
    return true;
  }
  long long n = 0;
  if (!ParseInt(t, n)) return false;
  value = n != 0;
  return true;
}

std::string QuoteListItem(std::string_view item) {
  bool needs_quotes = false;
  for (unsigned char c : item) {
    if (c <= ' ' || c == ',' || c == '"') needs_quotes = true;
  }
  if (!needs_quotes) return std::string(item);
  return "\"" + ReplaceAll(std::string(item), "\"", "\"\"") + "\"";
}

std::string UnquoteListItem(std::string_view item) {
  if (item.size() < 2 || item.front() != '"' || item.back() != '"') return std::string(item);
  return ReplaceAll(std::string(item.substr(1, item.size() - 2)), "\"\"", "\"");
}

}  // namespace orvex
