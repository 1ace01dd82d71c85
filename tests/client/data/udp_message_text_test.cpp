#include "client/data/udp_message_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {
namespace {

TUdpMessage Message(std::string owner, int32_t code, std::string text, std::string key) {
  return {std::move(owner), code, std::move(text), std::move(key)};
}

// Texts written by hand from the form's rules; each is what the writer
// gives for the message and what the reader takes back to it.
struct Golden {
  const char* name;
  TUdpMessage message;
  std::string text;
};

std::vector<Golden> Goldens() {
  const std::string x63(63, 'x');
  const std::string a64(64, 'a');
  const std::string b70(70, 'b');
  return {
      {"code 5 from PC1's console", Message("PC1", 5, "", "0001"),
       "object TUdpMessage\r\n"
       "  MessageOwner = 'PC1'\r\n"
       "  Message = 5\r\n"
       "  HLNumber = '0001'\r\n"
       "end\r\n"},
      {"text with a quote", Message("PC1", 0, "Ana's", "0001"),
       "object TUdpMessage\r\n"
       "  MessageOwner = 'PC1'\r\n"
       "  Message = 0\r\n"
       "  MessageText = 'Ana'#39's'\r\n"
       "  HLNumber = '0001'\r\n"
       "end\r\n"},
      {"nothing but the code, negative", Message("", -7, "", ""),
       "object TUdpMessage\r\n"
       "  Message = -7\r\n"
       "end\r\n"},
      {"non-ASCII characters and controls as codes",
       Message("PC1{RDP-Tcp#3}", 0, "A\xC3\xB1o \xE2\x82\xAC\t\x7F\xF0\x9F\x98\x80", "0001"),
       "object TUdpMessage\r\n"
       "  MessageOwner = 'PC1{RDP-Tcp#3}'\r\n"
       "  Message = 0\r\n"
       "  MessageText = 'A'#241'o '#8364#9'\x7F'#55357#56832\r\n"
       "  HLNumber = '0001'\r\n"
       "end\r\n"},
      {"64 characters stay on the property's line", Message("", 0, a64, ""),
       "object TUdpMessage\r\n"
       "  Message = 0\r\n"
       "  MessageText = '" +
           a64 +
           "'\r\n"
           "end\r\n"},
      {"a longer value on lines of 64", Message("", 0, b70, ""),
       "object TUdpMessage\r\n"
       "  Message = 0\r\n"
       "  MessageText = \r\n"
       "    '" +
           std::string(64, 'b') +
           "' +\r\n"
           "    'bbbbbb'\r\n"
           "end\r\n"},
      {"an escaped character counts as one", Message("", 0, x63 + "\xC3\xA9y", ""),
       "object TUdpMessage\r\n"
       "  Message = 0\r\n"
       "  MessageText = \r\n"
       "    '" +
           x63 +
           "'#233 +\r\n"
           "    'y'\r\n"
           "end\r\n"},
  };
}

TEST(UdpMessageText, WriterGivesTheGoldenTexts) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(WriteUdpMessageText(g.message), g.text);
  }
}

TEST(UdpMessageText, ReaderTakesTheGoldenTextsBack) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(ReadUdpMessageText(g.text), g.message);
  }
}

TEST(UdpMessageText, WrittenTextIsSevenBitAscii) {
  std::string text = WriteUdpMessageText(Message("\xC3\x91", 1, "\x01\xE2\x82\xAC", "\xFF"));
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 128u);
}

TEST(UdpMessageText, ReaderTakesAnyLayoutOfTheForm) {
  const TUdpMessage full = Message("PC1", 5, "Ana's", "0001");
  struct Layout {
    const char* name;
    std::string text;
    TUdpMessage expected;
  };
  const std::vector<Layout> layouts = {
      {"line feeds only",
       "object TUdpMessage\n MessageOwner = 'PC1'\n Message = 5\n"
       " MessageText = 'Ana'#39's'\n HLNumber = '0001'\nend\n",
       full},
      {"one line, no final line end",
       "object TUdpMessage MessageOwner='PC1' Message=5 MessageText='Ana'#39's' HLNumber='0001' "
       "end",
       full},
      {"tabs, other order, other case",
       "OBJECT tudpmessage\r\n\thlnumber = '0001'\r\n\tmessagetext = 'Ana''s'\r\n"
       "\tMESSAGE = 5\r\n\tMessageOwner = 'P' + 'C' +\r\n '1'\r\nEnd\r\n\r\n",
       full},
      {"pieces joined by plus, codes only",
       "object TUdpMessage MessageText = #65 + '' + #66#67 end", Message("", 0, "ABC", "")},
      {"no properties", "object TUdpMessage end", Message("", 0, "", "")},
      {"a lone surrogate becomes the replacement character",
       "object TUdpMessage MessageText = #55357 end", Message("", 0, "\xEF\xBF\xBD", "")},
      {"the code's bounds", "object TUdpMessage Message = -2147483648 MessageText = #0#65535 end",
       Message("", INT32_MIN, std::string("\0\xEF\xBF\xBF", 4), "")},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(ReadUdpMessageText(l.text), l.expected);
  }
}

struct Rejection {
  const char* name;
  std::string text;
  std::string error;
};

std::string Bad(int line, const std::string& why) {
  return "Mensaje UDP no válido (línea " + std::to_string(line) + "): " + why + ".";
}

std::vector<Rejection> Rejections() {
  const std::string head = "object TUdpMessage\r\n";
  std::string oversized = head + "end\r\n";
  oversized.resize(kMaxUdpMessageText + 1, ' ');
  return {
      {"empty", "", Bad(1, "se esperaba \"object\"")},
      {"other class", "object TForm1\r\n  Message = 5\r\nend\r\n",
       Bad(1, "clase no admitida: TForm1")},
      {"named object", "object Msg: TUdpMessage\r\nend\r\n", Bad(1, "clase no admitida: Msg")},
      {"inherited instead of object", "inherited TUdpMessage\r\nend\r\n",
       Bad(1, "se esperaba \"object\"")},
      {"unknown property", head + "  Caption = 'x'\r\nend\r\n",
       Bad(2, "propiedad desconocida: Caption")},
      {"property twice", head + "  Message = 1\r\n  Message = 2\r\nend\r\n",
       Bad(3, "propiedad repetida: Message")},
      {"missing equals", head + "  Message 5\r\nend\r\n", Bad(2, "se esperaba \"=\" tras Message")},
      {"string for the code", head + "  Message = '5'\r\nend\r\n",
       Bad(2, "se esperaba un número entero en Message")},
      {"hexadecimal code", head + "  Message = $05\r\nend\r\n",
       Bad(2, "carácter no válido (código 36)")},
      {"code out of range", head + "  Message = 2147483648\r\nend\r\n",
       Bad(2, "número fuera de rango en Message")},
      {"number for a string", head + "  HLNumber = 1\r\nend\r\n",
       Bad(2, "se esperaba una cadena en HLNumber")},
      {"unterminated string at a line end", head + "  HLNumber = '0001\r\nend\r\n",
       Bad(2, "cadena sin terminar")},
      {"unterminated string at the end", head + "  HLNumber = '0001",
       Bad(2, "cadena sin terminar")},
      {"control character in a string", head + "  HLNumber = '00\t01'\r\nend\r\n",
       Bad(2, "carácter no válido en una cadena (código 9)")},
      {"8-bit character in a string", head + "  HLNumber = 'A\xC3\xB1o'\r\nend\r\n",
       Bad(2, "carácter no válido en una cadena (código 195)")},
      {"8-bit character outside a string", head + "\xA0 end\r\n",
       Bad(2, "carácter no válido (código 160)")},
      {"hash without digits", head + "  HLNumber = #\r\nend\r\n",
       Bad(2, "código de carácter no válido")},
      {"hash with a hexadecimal code", head + "  HLNumber = #$41\r\nend\r\n",
       Bad(2, "código de carácter no válido")},
      {"character code above 65535", head + "  HLNumber = #65536\r\nend\r\n",
       Bad(2, "código de carácter no válido")},
      {"character code of six digits", head + "  HLNumber = #000065\r\nend\r\n",
       Bad(2, "código de carácter no válido")},
      {"plus without a string", head + "  HLNumber = 'a' +\r\nend\r\n",
       Bad(3, "se esperaba una cadena tras \"+\"")},
      {"pieces apart without plus", head + "  HLNumber = 'a' 'b'\r\nend\r\n",
       Bad(2, "se esperaba una propiedad o \"end\"")},
      {"nested object", head + "  object TUdpMessage\r\n  end\r\nend\r\n",
       Bad(2, "objeto anidado no admitido")},
      {"missing end", head + "  Message = 5\r\n", Bad(3, "falta \"end\"")},
      {"trailing garbage", head + "end\r\nx", Bad(3, "datos sobrantes tras \"end\"")},
      {"a second object", head + "end\r\n" + head + "end\r\n",
       Bad(3, "datos sobrantes tras \"end\"")},
      {"NUL byte", head + "end\r\n" + std::string(1, '\0'),
       Bad(3, "carácter no válido (código 0)")},
      {"oversized", oversized, "Mensaje UDP demasiado grande."},
  };
}

TEST(UdpMessageText, ReaderRejectsWithTheReason) {
  for (const Rejection& r : Rejections()) {
    SCOPED_TRACE(r.name);
    try {
      ReadUdpMessageText(r.text);
      ADD_FAILURE() << "accepted";
    } catch (const EUdpMessageText& e) {
      EXPECT_EQ(std::string(e.what()), r.error);
    }
  }
}

TEST(UdpMessageText, TextOfTheBoundIsRead) {
  std::string text = "object TUdpMessage Message = 3 end";
  text.resize(kMaxUdpMessageText, ' ');
  EXPECT_EQ(ReadUdpMessageText(text).Message, 3);
}

}  // namespace
}  // namespace orvex
