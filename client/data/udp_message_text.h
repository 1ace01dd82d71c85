// The text form of a TUdpMessage, as one UDP datagram carries it: the
// platform's textual component form, 7-bit ASCII, every line ended by CR LF.
//
//   object TUdpMessage
//     MessageOwner = 'PC1'
//     Message = 5
//     MessageText = 'Ana'#39's'
//     HLNumber = '0001'
//   end
//
// Properties come in that order, each indented by two blanks; Message is
// always written, a string only when it is not empty. A string is a row of
// pieces without separators: a run of characters 32..127 other than the
// quote between single quotes, or "#" and the decimal UTF-16 code of any
// other character. A line holds at most kValueCharsPerLine characters of a
// value (an escaped one counts as one): a longer value starts on the next
// line, full lines end in " +", and the value lines are indented by four
// blanks.
//
// The reader takes any layout of that form: blanks, tabs and line ends
// between tokens, the properties in any order, string pieces joined by "+",
// names without regard to case. It takes nothing else: only the object
// TUdpMessage and its four properties, each at most once, with a value of
// the property's type. Every fault raises EUdpMessageText with the line and
// the reason; a text longer than kMaxUdpMessageText is refused unread.
// Both functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/data/uUdpMessenger.h"

namespace orvex {

// The largest text accepted (and so the largest datagram read). A message
// is a few short names and a notification; 8 KiB leaves room for a text of
// over a thousand characters even when every one is escaped.
inline constexpr size_t kMaxUdpMessageText = 8 * 1024;
inline constexpr size_t kValueCharsPerLine = 64;

// A text that is not a TUdpMessage in the text form; what() says where and
// why, in Spanish.
class EUdpMessageText : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `message` in the text form. UTF-8 that is not valid becomes U+FFFD.
std::string WriteUdpMessageText(const TUdpMessage& message);

// The message that `text` describes; properties missing from it are empty
// (0 for Message). Throws EUdpMessageText for anything else.
TUdpMessage ReadUdpMessageText(std::string_view text);

}  // namespace orvex
