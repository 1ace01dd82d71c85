#include "remoting/DataBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {
namespace {

std::vector<uint8_t> Packet(std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); }

TEST(DataBlockTest, EmptyBlockIsJustTheHeader) {
  TDataBlock block(kRequestSignature | kActionGetAppServers);
  EXPECT_EQ(block.HeaderSize(), 8u);
  EXPECT_EQ(block.GetSize(), 0u);
  auto stream = block.GetStream();
  EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.end()), Packet({0x12, 0xDA, 0, 0, 0, 0, 0, 0}));
}

TEST(DataBlockTest, LengthIsStoredWhenTheMemoryIsAskedFor) {
  TDataBlock block(kReplySignature | kActionInvoke);
  block.Write("abc", 3);
  const uint8_t* memory = block.GetMemory();
  EXPECT_EQ(std::vector<uint8_t>(memory, memory + 11),
            Packet({0x02, 0xDB, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_TRUE(block.IsReply());
  EXPECT_EQ(block.Action(), kActionInvoke);
}

TEST(DataBlockTest, ReadAndWriteCursorsAreIndependent) {
  TDataBlock block;
  block.Write("hello", 5);
  char out[8] = {};
  EXPECT_EQ(block.Read(out, 2), 2u);
  EXPECT_EQ(std::string(out, 2), "he");
  block.Write("!", 1);
  EXPECT_EQ(block.Read(out, 8), 4u);  // up to what is there
  EXPECT_EQ(std::string(out, 4), "llo!");
  EXPECT_THROW(block.ReadExact(out, 1), EDataBlockError);
  block.Clear();
  EXPECT_EQ(block.GetSize(), 0u);
  EXPECT_EQ(block.Remaining(), 0u);
}

TEST(DataBlockTest, SetSizeAndDetach) {
  TDataBlock block(kRequestSignature | kActionInvoke);
  block.SetSize(4);
  EXPECT_EQ(block.GetSize(), 4u);
  std::vector<uint8_t> buffer = block.DetachStream();
  EXPECT_EQ(buffer, Packet({0x02, 0xDA, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(block.GetSize(), 0u);
  EXPECT_EQ(block.GetSignature(), 0xDA02u);
}

TEST(DataBlockTest, LoadPacketTakesHeaderAndPayload) {
  std::vector<uint8_t> packet = Packet({0x03, 0xDB, 0x77, 0x77, 2, 0, 0, 0, 9, 8});
  TDataBlock block;
  EXPECT_EQ(block.LoadPacket(packet.data(), packet.size(), true), 2);
  EXPECT_EQ(block.GetSignature(), 0x7777DB03u);  // high bits kept, ignored
  EXPECT_EQ(block.GetSize(), 2u);
  // Without the length check the payload is whatever follows the header.
  std::vector<uint8_t> longer = Packet({0x03, 0xDA, 0, 0, 1, 0, 0, 0, 9, 8, 7});
  EXPECT_EQ(block.LoadPacket(longer.data(), longer.size(), false), 1);
  EXPECT_EQ(block.GetSize(), 3u);
}

TEST(DataBlockTest, BadPacketsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool check_length;
  };
  const Case cases[] = {
      {"shorter than a header", Packet({0x02, 0xDA, 0, 0, 0, 0}), false},
      {"neither request nor reply", Packet({0x02, 0xDC, 0, 0, 0, 0, 0, 0}), false},
      {"zero signature", Packet({0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"negative length", Packet({0x02, 0xDA, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"length longer than the packet", Packet({0x02, 0xDA, 0, 0, 5, 0, 0, 0, 1}), true},
      {"length shorter than the packet", Packet({0x02, 0xDA, 0, 0, 0, 0, 0, 0, 1}), true},
  };
  for (const Case& c : cases) {
    TDataBlock block;
    try {
      block.LoadPacket(c.bytes.data(), c.bytes.size(), c.check_length);
      ADD_FAILURE() << c.what;
    } catch (const EDataBlockError& e) {
      EXPECT_STREQ(e.what(), "Invalid data packet") << c.what;
    }
  }
}

TEST(DataBlockTest, SignatureTest) {
  EXPECT_NO_THROW(CheckSignature(0xDA05));
  EXPECT_NO_THROW(CheckSignature(0xFFFFDB01));
  EXPECT_THROW(CheckSignature(0xD905), EDataBlockError);
  EXPECT_TRUE(IsReplySignature(0xDB12));
  EXPECT_FALSE(IsReplySignature(0xDA12));
}

}  // namespace
}  // namespace orvex
