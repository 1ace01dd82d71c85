#include "update/shell_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvex {
namespace {

// Bytes from hex text; blanks and line breaks ignored.
std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string U16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(v >> 16); }
// UTF-16LE of an ASCII text.
std::string W(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// The shortcut to "C:\test\a.txt" of the format's own sample: an item ID
// list, a LinkInfo with a local path, a relative path and a working folder
// (Unicode), and a tracker block.
const std::string kSample = Hex(R"(
4C 00 00 00 01 14 02 00 00 00 00 00 C0 00 00 00 00 00 00 46 9B 00 08 00 20 00 00 00 D0 E9 EE F2
15 15 C9 01 D0 E9 EE F2 15 15 C9 01 D0 E9 EE F2 15 15 C9 01 00 00 00 00 00 00 00 00 01 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 BD 00 14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30
30 9D 19 00 2F 43 3A 5C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 46 00 31 00 00
00 00 00 2C 39 69 A3 10 00 74 65 73 74 00 00 32 00 07 00 04 00 EF BE 2C 39 65 A3 2C 39 69 A3 26
00 00 00 03 1E 00 00 00 00 F5 1E 00 00 00 00 00 00 00 00 00 00 74 00 65 00 73 00 74 00 00 00 14
00 48 00 32 00 00 00 00 00 2C 39 69 A3 20 00 61 2E 74 78 74 00 34 00 07 00 04 00 EF BE 2C 39 69
A3 2C 39 69 A3 26 00 00 00 2D 6E 00 00 00 00 96 01 00 00 00 00 00 00 00 00 00 00 61 00 2E 00 74
00 78 00 74 00 00 00 14 00 00 00 3C 00 00 00 1C 00 00 00 01 00 00 00 1C 00 00 00 2D 00 00 00 00
00 00 00 3B 00 00 00 11 00 00 00 03 00 00 00 81 8A 7A 30 10 00 00 00 00 43 3A 5C 74 65 73 74 5C
61 2E 74 78 74 00 00 07 00 2E 00 5C 00 61 00 2E 00 74 00 78 00 74 00 07 00 43 00 3A 00 5C 00 74
00 65 00 73 00 74 00 60 00 00 00 03 00 00 A0 58 00 00 00 00 00 00 00 63 68 72 69 73 2D 78 70 73
00 00 00 00 00 00 00 40 78 C7 94 47 FA C7 46 B3 56 5C 2D C6 B6 D1 15 EC 46 CD 7B 22 7F DD 11 94
99 00 13 72 16 87 4A 40 78 C7 94 47 FA C7 46 B3 56 5C 2D C6 B6 D1 15 EC 46 CD 7B 22 7F DD 11 94
99 00 13 72 16 87 4A 00 00 00 00)");

TEST(ShellLinkTest, TheSampleReadsAndWritesBackUnchanged) {
  ASSERT_EQ(kSample.size(), 0x1CBu);
  ShellLink link = ShellLink::Parse(kSample);
  EXPECT_EQ(link.Flags(), 0x0008009Bu);
  EXPECT_TRUE(link.HasIdList());
  EXPECT_EQ(link.TargetPath(), "C:\\test\\a.txt");
  EXPECT_EQ(link.RelativePath(), ".\\a.txt");
  EXPECT_EQ(link.WorkingDir(), "C:\\test");
  EXPECT_EQ(link.Arguments(), std::nullopt);
  EXPECT_EQ(link.Name(), std::nullopt);
  EXPECT_EQ(link.Serialize(), kSample);
}

TEST(ShellLinkTest, ANewTargetRewritesTheLinkInfoAndDropsTheIdListAndTracker) {
  ShellLink link = ShellLink::Parse(kSample);
  link.SetTargetPath("C:\\test\\b.exe");
  // Header with HasLinkTargetIDList cleared, no ID list, the same LinkInfo
  // layout with the new path, the relative path's new file name, the working
  // folder, and the terminal block in place of the tracker.
  const std::string expected =
      kSample.substr(0, 0x14) + U32(0x0008009A) + kSample.substr(0x18, 0x4C - 0x18) +
      Hex("3C 00 00 00 1C 00 00 00 01 00 00 00 1C 00 00 00 2D 00 00 00 00 00 00 00 3B 00 00 00"
          "11 00 00 00 03 00 00 00 81 8A 7A 30 10 00 00 00 00"
          "43 3A 5C 74 65 73 74 5C 62 2E 65 78 65 00  00") +
      U16(7) + W(".\\b.exe") + U16(7) + W("C:\\test") + U32(0);
  EXPECT_EQ(link.Serialize(), expected);
  ShellLink again = ShellLink::Parse(link.Serialize());
  EXPECT_EQ(again.TargetPath(), "C:\\test\\b.exe");
  EXPECT_FALSE(again.HasIdList());
}

// A code-page link written by an older tool: LinkInfo with the Unicode
// offsets, the path split into base and suffix, five quoted arguments and an
// environment-variable block.
std::string EnvBlock(std::string_view ansi, std::string_view unicode) {
  std::string block = U32(0x314) + U32(0xA0000001);
  std::string a(ansi);
  a.resize(260, '\0');
  std::string w = W(unicode);
  w.resize(520, '\0');
  return block + a + w;
}

const std::string kArgs = "\"1001\" \"USR\" \"EMP\" \"0\" \"1234\" /x";

std::string OldToolLink() {
  std::string info_body = U32(0x10) + U32(3) + U32(0x12345678) +
                          U32(0x10) +                         // VolumeID, empty label
                          std::string("C:\\Dravo\\\0", 10) +  // LocalBasePath at 0x34
                          std::string("P1234.EXE\0", 10) +    // CommonPathSuffix at 0x3E
                          W("C:\\Dravo\\") + U16(0) +         // LocalBasePathUnicode at 0x48
                          W("P1234.EXE") + U16(0);            // CommonPathSuffixUnicode at 0x5C
  std::string info = U32(0x24 + static_cast<uint32_t>(info_body.size())) + U32(0x24) + U32(1) +
                     U32(0x24) + U32(0x34) + U32(0) + U32(0x3E) + U32(0x48) + U32(0x5C) + info_body;
  std::string header = Hex("4C 00 00 00 01 14 02 00 00 00 00 00 C0 00 00 00 00 00 00 46") +
                       U32(0x00000222) +  // HasLinkInfo, HasArguments, HasExpString
                       std::string(0x4C - 0x18, '\0');
  return header + info + U16(static_cast<uint16_t>(kArgs.size())) + kArgs +
         EnvBlock("%DRAVO%\\P1234.EXE", "%DRAVO%\\P1234.EXE") + U32(0);
}

TEST(ShellLinkTest, ACodePageLinkIsReadAndConverted) {
  const std::string bytes = OldToolLink();
  ShellLink link = ShellLink::Parse(bytes);
  EXPECT_EQ(link.TargetPath(), "C:\\Dravo\\P1234.EXE");
  EXPECT_EQ(link.Arguments(), kArgs);
  EXPECT_EQ(link.Serialize(), bytes);

  link.SetTargetPath("C:\\Dravo\\Modulo08.exe");
  link.SetArguments("\"1001\" \"USR\" \"EMP\" \"0\" \"77\" /x");
  const std::string new_args = "\"1001\" \"USR\" \"EMP\" \"0\" \"77\" /x";
  std::string info_body = U32(0x10) + U32(3) + U32(0x12345678) + U32(0x10) +
                          std::string("C:\\Dravo\\Modulo08.exe\0", 22) +  // at 0x34
                          std::string("\0", 1) +                          // suffix at 0x4A
                          W("C:\\Dravo\\Modulo08.exe") + U16(0) +         // at 0x4B
                          U16(0);                                         // at 0x77
  std::string info = U32(0x24 + static_cast<uint32_t>(info_body.size())) + U32(0x24) + U32(1) +
                     U32(0x24) + U32(0x34) + U32(0) + U32(0x4A) + U32(0x4B) + U32(0x77) + info_body;
  const std::string expected = bytes.substr(0, 0x4C) + info +
                               U16(static_cast<uint16_t>(new_args.size())) + new_args +
                               EnvBlock("%DRAVO%\\Modulo08.exe", "%DRAVO%\\Modulo08.exe") + U32(0);
  EXPECT_EQ(link.Serialize(), expected);
  EXPECT_EQ(ShellLink::Parse(expected).TargetPath(), "C:\\Dravo\\Modulo08.exe");

  EXPECT_THROW(link.SetArguments("\xE2\x82\xAC"), ShellLinkError)
      << "a euro sign has no Latin-1 byte";
}

TEST(ShellLinkTest, ANetworkTargetKeepsItsShare) {
  std::string network = U32(0x14 + 15) + U32(0) + U32(0x14) + U32(0) + U32(0) +
                        std::string("\\\\SERVER\\share\0", 15);
  std::string body = network + std::string("bin\\P1.EXE\0", 11);
  std::string info = U32(0x1C + static_cast<uint32_t>(body.size())) + U32(0x1C) + U32(2) + U32(0) +
                     U32(0) + U32(0x1C) + U32(0x1C + static_cast<uint32_t>(network.size())) + body;
  std::string bytes = Hex("4C 00 00 00 01 14 02 00 00 00 00 00 C0 00 00 00 00 00 00 46") +
                      U32(0x2) + std::string(0x4C - 0x18, '\0') + info;  // no ExtraData at all
  ShellLink link = ShellLink::Parse(bytes);
  EXPECT_EQ(link.TargetPath(), "\\\\SERVER\\share\\bin\\P1.EXE");
  EXPECT_EQ(link.Serialize(), bytes)
      << "a link without a terminal block is written back without one";
  link.SetTargetPath("\\\\SERVER\\share\\bin\\M8.EXE");
  EXPECT_EQ(ShellLink::Parse(link.Serialize()).TargetPath(), "\\\\SERVER\\share\\bin\\M8.EXE");
  EXPECT_THROW(link.SetTargetPath("\\\\OTHER\\x\\M8.EXE"), ShellLinkError);
}

TEST(ShellLinkTest, BadInputIsRejected) {
  struct Case {
    const char* what;
    std::function<std::string()> make;
  };
  auto patch = [](size_t at, std::string bytes) {
    std::string s = kSample;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }},
      {"short header", [] { return kSample.substr(0, 0x40); }},
      {"header size", [&] { return patch(0, U32(0x4D)); }},
      {"class id", [&] { return patch(4, "\x02"); }},
      {"ID list beyond the end", [&] { return kSample.substr(0, 0x60); }},
      {"ID list item of one byte", [&] { return patch(0x4E, U16(1)); }},
      {"ID list item beyond the list", [&] { return patch(0x4E, U16(0xBD)); }},
      {"LinkInfo beyond the end", [&] { return patch(0x10B, U32(0x3C00)); }},
      {"LinkInfo header size", [&] { return patch(0x10F, U32(0x20)); }},
      {"LocalBasePath offset beyond LinkInfo", [&] { return patch(0x11B, U32(0x3C)); }},
      {"VolumeID beyond LinkInfo", [&] { return patch(0x127, U32(0x40)); }},
      {"unterminated strings of LinkInfo", [&] { return patch(0x145, "XX"); }},
      {"string beyond the end", [&] { return patch(0x147, U16(0x7FFF)); }},
      {"extra block of five bytes", [&] { return patch(0x167, U32(5)); }},
      {"extra block beyond the end", [&] { return patch(0x167, U32(0x1000)); }},
      {"truncated terminal", [] { return kSample.substr(0, kSample.size() - 2); }},
      {"environment block size",
       [] {
         std::string s = OldToolLink();
         size_t at = s.find(U32(0xA0000001)) - 4;
         return s.replace(at, 4, U32(0x310));
       }},
      {"unterminated environment path",
       [] {
         std::string s = OldToolLink();
         size_t at = s.find("%DRAVO%");
         std::fill(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at) + 260, 'A');
         return s;
       }},
      {"too large", [] { return kSample + std::string(ShellLink::kMaxFileSize, '\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.make();
    try {
      ShellLink::Parse(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const ShellLinkError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Acceso directo no válido: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace orvex
