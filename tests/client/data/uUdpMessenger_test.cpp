#include "client/data/uUdpMessenger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/data/uUDPSender.h"
#include "client/data/udp_message_text.h"
#include "common/uOvApplication.h"
#include "tests/support/wait.h"

namespace orvex {

// Readable failures: gtest finds this through the message's namespace.
void PrintTo(const TUdpMessage& m, std::ostream* out) {
  *out << "{" << m.MessageOwner << ", " << m.Message << ", \"" << m.MessageText << "\", "
       << m.HLNumber << "}";
}

namespace {

using test::ScopedEnv;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kKey = "0001";
constexpr const char* kUnresolvable = "noexiste.invalid";

UdpMessengerSettings LoopbackSettings(uint16_t port) {
  UdpMessengerSettings settings;
  settings.port = port;
  settings.broadcast_address = kLoopback;
  settings.listen_address = kLoopback;
  return settings;
}

// A receiver listening on a free loopback port and a sender aimed at it,
// both on one headless loop that the test drives.
class UdpMessengerTest : public ::testing::Test {
 protected:
  UdpMessengerTest() {
    receiver_.SetMessageHandler([this](const TUdpMessage& m) { received_.push_back(m); });
    receiver_.SetActive(true);
    sender_ = std::make_unique<TUdpMessenger>(LoopbackSettings(receiver_.ListeningPort()), *loop_);
  }

  // Serves the loop until `count` messages have arrived.
  bool Receive(size_t count) {
    return loop_->RunUntil([&] { return received_.size() >= count; },
                           MainLoop::Clock::now() + std::chrono::seconds(60));
  }

  // Sends raw bytes to the receiver, as a foreign program would.
  void SendRaw(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver_.ListeningPort());
    ASSERT_EQ(::inet_pton(AF_INET, kLoopback, &to.sin_addr), 1);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size()));
  }

  ScopedEnv session_{"SESSIONNAME", std::nullopt};
  ScopedEnv station_{"WINSTATIONNAME", std::nullopt};
  std::unique_ptr<MainLoop> loop_ = MakeHeadlessLoop();
  TUdpMessenger receiver_{LoopbackSettings(0), *loop_};
  std::unique_ptr<TUdpMessenger> sender_;
  std::vector<TUdpMessage> received_;
};

TEST(UdpMessengerDefaults, PortAndBroadcastAddressAreTheProductsOwn) {
  UdpMessengerSettings settings;
  EXPECT_EQ(settings.port, 2007);
  EXPECT_EQ(settings.broadcast_address, "192.168.255.255");
  TUdpMessenger messenger(settings, ThisThreadLoop());
  EXPECT_FALSE(messenger.Active());
  EXPECT_EQ(messenger.Port(), 2007);
}

TEST_F(UdpMessengerTest, BroadcastCodeFromTheConsoleArrivesWithTheComputerName) {
  sender_->BroadcastCode(kKey, 5);
  ASSERT_TRUE(Receive(1));
  TUdpMessage expected{TOvApplication::GetTerminalName(), 5, "", kKey};
  EXPECT_EQ(received_[0], expected);
  EXPECT_EQ(expected.MessageOwner.find('{'), std::string::npos);
}

TEST_F(UdpMessengerTest, TextOperationsSendCodeZeroWithTheText) {
  const std::string text(300, 'n');  // long, so it crosses lines of 64
  sender_->BroadcastText(kKey, "Ana's \xC3\xB1");
  sender_->SendText(kKey, "localhost", text);
  ASSERT_TRUE(Receive(2));
  EXPECT_EQ(received_[0].Message, 0);
  EXPECT_EQ(received_[0].MessageText, "Ana's \xC3\xB1");
  EXPECT_EQ(received_[1].Message, 0);
  EXPECT_EQ(received_[1].MessageText, text);
  EXPECT_EQ(received_[1].HLNumber, kKey);
}

TEST_F(UdpMessengerTest, DirectedSendResolvesTheHostBeforeTheSession) {
  sender_->SendCode(kKey, "localhost{RDP-Tcp#3}", 9);
  ASSERT_TRUE(Receive(1));
  EXPECT_EQ(received_[0].Message, 9);
  EXPECT_EQ(received_[0].MessageText, "");
}

TEST_F(UdpMessengerTest, OnATerminalServerSessionTheOwnerCarriesTheSessionName) {
  ScopedEnv station("WINSTATIONNAME", "RDP-Tcp#7");
  TUdpMessenger remote(LoopbackSettings(receiver_.ListeningPort()), *loop_);
  ScopedEnv console("SESSIONNAME", "console");
  TUdpMessenger local(LoopbackSettings(receiver_.ListeningPort()), *loop_);
  remote.BroadcastCode(kKey, 1);
  local.BroadcastCode(kKey, 2);
  ASSERT_TRUE(Receive(2));
  const std::string host = received_[1].MessageOwner;
  EXPECT_EQ(received_[0].MessageOwner, host + "{RDP-Tcp#7}");
  EXPECT_EQ(host.find('{'), std::string::npos);
}

TEST_F(UdpMessengerTest, BadDatagramsAreDroppedAndLaterOnesDelivered) {
  // Each bad datagram would read as a message of its own code if accepted,
  // or cut to the bound, so a wrongly delivered one cannot pass for the good.
  std::string oversized = WriteUdpMessageText({"PC1", 2, "", kKey});
  oversized.resize(kMaxUdpMessageText + 1, ' ');
  SendRaw("garbage");
  SendRaw("object TForm1\r\n  Message = 1\r\nend\r\n");
  SendRaw(oversized);
  SendRaw(WriteUdpMessageText({"PC1", 3, "", kKey}) + "x");
  SendRaw("");
  SendRaw(WriteUdpMessageText({"PC1", 4, "", kKey}));
  ASSERT_TRUE(Receive(1));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], (TUdpMessage{"PC1", 4, "", kKey}));
}

TEST_F(UdpMessengerTest, AHandlerThatThrowsLosesOnlyItsMessage) {
  receiver_.SetMessageHandler([this](const TUdpMessage& m) {
    received_.push_back(m);
    if (m.Message == 1) throw std::runtime_error("handler failed");
  });
  sender_->BroadcastCode(kKey, 1);
  sender_->BroadcastCode(kKey, 2);
  ASSERT_TRUE(Receive(2));
  EXPECT_EQ(received_[1].Message, 2);
}

TEST_F(UdpMessengerTest, SendToAnUnresolvableTerminalFailsSilently) {
  EXPECT_NO_THROW(sender_->SendCode(kKey, kUnresolvable, 7));
  EXPECT_NO_THROW(sender_->SendText(kKey, std::string(kUnresolvable) + "{RDP-Tcp#1}", "x"));
  EXPECT_NO_THROW(sender_->SendCode(kKey, "", 7));
  sender_->SendCode(kKey, "localhost", 8);
  ASSERT_TRUE(Receive(1));
  EXPECT_EQ(received_[0].Message, 8);

  TUDPSender sender(kLoopback, receiver_.ListeningPort());
  EXPECT_FALSE(sender.SendTo(kUnresolvable, "x"));
  EXPECT_FALSE(sender.SendTo("{RDP-Tcp#1}", "x"));
  EXPECT_FALSE(TUDPSender("not-a-number", receiver_.ListeningPort()).Broadcast("x"));
}

TEST_F(UdpMessengerTest, ChangingThePortWhileListeningListensAgain) {
  receiver_.SetPort(0);
  ASSERT_TRUE(receiver_.Active());
  TUdpMessenger sender(LoopbackSettings(receiver_.ListeningPort()), *loop_);
  sender.BroadcastCode(kKey, 6);
  ASSERT_TRUE(Receive(1));
  EXPECT_EQ(received_[0].Message, 6);
}

TEST_F(UdpMessengerTest, APortInUseRefusesToListen) {
  TUdpMessenger second(LoopbackSettings(receiver_.ListeningPort()), *loop_);
  EXPECT_THROW(second.SetActive(true), EUdpMessenger);
  EXPECT_FALSE(second.Active());
  receiver_.SetActive(false);
  EXPECT_FALSE(receiver_.Active());
  EXPECT_EQ(receiver_.ListeningPort(), 0);
}

}  // namespace
}  // namespace orvex
