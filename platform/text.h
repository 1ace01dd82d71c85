// Text helpers. Texts inside the programs are UTF-8 (the system code page);
// wide texts (UTF-16) appear only where they cross a wire. Case-insensitive
// comparison folds ASCII and the Latin-1 letters (á, Ñ, ...), which is what
// the product's Spanish names need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Strict weak order without regard to case (ties broken by the exact bytes,
// so that sorting is stable across runs).
bool LessNoCase(std::string_view a, std::string_view b);
int CompareNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);
// Position of `needle` in `s` without regard to case, or npos.
size_t FindNoCase(std::string_view s, std::string_view needle);

// Removes blanks and control characters (<= ' ') at both ends, as the
// platform's Trim does.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// UTF-8 <-> UTF-16. Invalid input is replaced by U+FFFD rather than raising.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Latin-1 (Windows-1252 for the letters we meet) <-> UTF-8, for files written
// by the platform's tools in the ANSI code page.
std::string Latin1ToUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// Parses a whole decimal integer (optional sign, surrounding blanks allowed);
// false when the text is not one or overflows.
bool ParseInt(std::string_view s, long long& out);
// The platform's StrToIntDef: the number, or `def` when the text is not one.
long long StrToIntDef(std::string_view s, long long def);

}  // namespace orvex
