#include "sysinfo/protocol/data_text.h"

#include <array>

#include "platform/text.h"

namespace orvex {

namespace {

// Lines an answer usually has; room for them is made once.
constexpr size_t kUsualLines = 64;

// FNV-1a of the bytes with ASCII letters upper-cased.
uint64_t HashUpper(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    h = (h ^ c) * 1099511628211ull;
  }
  return h;
}

// The hash of a name folded as EqualsNoCase folds it: two names equal
// without regard to case always get the same hash. Names are nearly always
// ASCII and are then folded in passing; others through the full folding.
uint64_t NameHash(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return HashUpper(ToUpper(name));
  }
  return HashUpper(name);
}

}  // namespace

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

// ------------------------------------------------------------------ DataText

size_t DataText::Find(std::string_view name) const {
  const uint64_t hash = NameHash(name);
  for (size_t i = 0; i < hashes_.size(); ++i) {
    if (hashes_[i] == hash && EqualsNoCase(lines_[i].first, name)) return i;
  }
  return std::string::npos;
}

void DataText::Append(std::string_view name, std::string_view value) {
  if (lines_.capacity() == 0) {
    lines_.reserve(kUsualLines);
    hashes_.reserve(kUsualLines);
  }
  hashes_.push_back(NameHash(name));
  lines_.emplace_back(std::string(name), std::string(value));
}

void DataText::Erase(size_t at) {
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at));
  hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string DataText::Get(std::string_view name) const {
  size_t at = Find(name);
  return at == std::string::npos ? std::string() : lines_[at].second;
}

bool DataText::Has(std::string_view name) const { return Find(name) != std::string::npos; }

void DataText::Set(std::string_view name, std::string_view value) {
  size_t at = Find(name);
  if (at == std::string::npos) {
    Append(name, value);
  } else if (value.empty()) {
    Erase(at);
  } else {
    lines_[at].second = std::string(value);
  }
}

void DataText::Merge(std::string_view text) {
  ForEachDataLine(text, [this](std::string_view name, std::string_view value) {
    size_t at = Find(name);
    if (at == std::string::npos) {
      Append(name, value);
    } else {
      lines_[at].second = std::string(value);
    }
  });
}

void DataText::Clear() {
  lines_.clear();
  hashes_.clear();
}

std::string DataText::Text() const {
  size_t size = 0;
  for (const auto& [name, value] : lines_) size += name.size() + value.size() + 3;
  std::string text;
  text.reserve(size);
  for (const auto& [name, value] : lines_) {
    text += name;
    text += '=';
    text += value;
    text += kCrLf;
  }
  return text;
}

// ------------------------------------------------------------ other texts

std::vector<std::pair<std::string, std::string>> ParseDataText(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> lines;
  ForEachDataLine(text, [&lines](std::string_view name, std::string_view value) {
    lines.emplace_back(std::string(name), std::string(value));
  });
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
  ForEachDataLine(text, [&lines](std::string_view name, std::string_view value) {
    lines.push_back({std::string(name), ParseTypedValue(value)});
  });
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

std::vector<std::string> SplitListItems(std::string_view list) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;      // inside quotes now
  bool had_quotes = false;  // the item had a quoted part
  auto finish = [&] {
    std::string done = had_quotes ? item : Trim(item);
    if (!done.empty()) items.push_back(done);
    item.clear();
    had_quotes = false;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (quoted) {
      if (c != '"') {
        item += c;
      } else if (i + 1 < list.size() && list[i + 1] == '"') {
        item += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
      had_quotes = true;
    } else if (c == ',') {
      finish();
    } else {
      item += c;
    }
  }
  finish();
  return items;
}

}  // namespace orvex
