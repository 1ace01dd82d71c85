#include "platform/message_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/state_root.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const char* const kProgramMessages[] = {"TaskbarCreated",     "WM_REFRESHCONNECTION",
                                        "WM_HIDE_DRAVSERV2",  "WM_CLOSE_DRAVSERV2",
                                        "WM_DRAVSERV2_START", "DRAVO_APP_NOTIFICATION"};

fs::path BusFolder() { return UserRuntimeDir() / "bus"; }

// Serves `loop` until `done` holds; the bound only keeps a broken test from
// hanging.
bool Serve(MainLoop& loop, const std::function<bool()>& done) {
  return loop.RunUntil(done, MainLoop::Clock::now() + 60s);
}

sockaddr_un AddressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A datagram socket connected to `path`; -1 when that fails.
int ConnectedSocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = AddressOf(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on the connected `fd`, with the credentials `forged` (which
// only a privileged sender may state) or a descriptor `passed` attached.
bool SendRaw(int fd, const Bytes& bytes, std::optional<ucred> forged = std::nullopt,
             int passed = -1) {
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (forged || passed >= 0) {
    header.msg_control = control;
    header.msg_controllen = forged ? CMSG_SPACE(sizeof(ucred)) : CMSG_SPACE(sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = forged ? SCM_CREDENTIALS : SCM_RIGHTS;
    c->cmsg_len = forged ? CMSG_LEN(sizeof(ucred)) : CMSG_LEN(sizeof(int));
    if (forged) std::memcpy(CMSG_DATA(c), &*forged, sizeof(ucred));
    if (!forged) std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  }
  return sendmsg(fd, &header, 0) == static_cast<ssize_t>(bytes.size());
}

// Collects what one bus receives for a name.
struct Inbox {
  std::vector<BusMessage> got;
  void Listen(MessageBus& bus, const std::string& name) {
    bus.Subscribe(name, [this](const BusMessage& m) { got.push_back(m); });
  }
};

class MessageBusTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
  std::unique_ptr<MainLoop> loop_ = MakeHeadlessLoop();
};

TEST(BusDatagram, GoldenBytesEncodeAndDecode) {
  const Bytes golden = {'O',  'V',  'M',  'B',  0x01, 0x00, 0x11, 0x00,  // magic, version, length
                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // wparam
                        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // lparam -2
                        'W',  'M',  '_',  'H',  'I',  'D',  'E',  '_',  'D', 'R', 'A', 'V',  // name
                        'S',  'E',  'R',  'V',  '2'};
  EXPECT_EQ(EncodeBusDatagram("WM_HIDE_DRAVSERV2", 0x0102030405060708, -2), golden);
  BusDecodeResult decoded = DecodeBusDatagram(golden);
  ASSERT_TRUE(decoded.ok()) << decoded.why;
  EXPECT_EQ(decoded.message.name, "WM_HIDE_DRAVSERV2");
  EXPECT_EQ(decoded.message.message, RegisterBusMessage("WM_HIDE_DRAVSERV2"));
  EXPECT_EQ(decoded.message.wparam, 0x0102030405060708u);
  EXPECT_EQ(decoded.message.lparam, -2);
}

Bytes WithByte(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes Resized(Bytes bytes, size_t size) {
  bytes.resize(size, 'A');
  return bytes;
}

struct BadDatagram {
  const char* what;
  Bytes bytes;
  BusDecodeStatus status;
};

std::vector<BadDatagram> BadDatagrams() {
  const Bytes good = EncodeBusDatagram("ABC", 1, 2);
  Bytes longest = EncodeBusDatagram(std::string(kMaxBusNameLength, 'N'), 0, 0);
  Bytes over = WithByte(WithByte(Resized(longest, longest.size() + 1), 6, 0x00), 7, 0x01);
  return {
      {"empty", {}, BusDecodeStatus::kTooShort},
      {"header cut", Resized(good, kBusHeaderSize - 1), BusDecodeStatus::kTooShort},
      {"magic", WithByte(good, 0, 'X'), BusDecodeStatus::kBadMagic},
      {"version 0", WithByte(good, 4, 0), BusDecodeStatus::kBadVersion},
      {"version 2", WithByte(good, 4, 2), BusDecodeStatus::kBadVersion},
      {"reserved", WithByte(good, 5, 1), BusDecodeStatus::kBadReserved},
      {"length 0", Resized(WithByte(good, 6, 0), kBusHeaderSize), BusDecodeStatus::kBadLength},
      {"length over the bound", over, BusDecodeStatus::kBadLength},
      {"name cut", Resized(good, good.size() - 1), BusDecodeStatus::kBadLength},
      {"byte after the name", Resized(good, good.size() + 1), BusDecodeStatus::kBadLength},
      {"length high byte", WithByte(good, 7, 1), BusDecodeStatus::kBadLength},
      {"control byte", WithByte(good, kBusHeaderSize, 0x1F), BusDecodeStatus::kBadName},
      {"delete byte", WithByte(good, kBusHeaderSize + 1, 0x7F), BusDecodeStatus::kBadName},
      {"high byte", WithByte(good, kBusHeaderSize + 2, 0xC3), BusDecodeStatus::kBadName},
  };
}

TEST(BusDatagram, DecoderRefusesEveryBreachOfTheLayout) {
  ASSERT_TRUE(DecodeBusDatagram(EncodeBusDatagram(std::string(kMaxBusNameLength, 'N'), 0, 0)).ok());
  for (const BadDatagram& row : BadDatagrams()) {
    SCOPED_TRACE(row.what);
    BusDecodeResult decoded = DecodeBusDatagram(row.bytes);
    EXPECT_EQ(decoded.status, row.status);
    EXPECT_FALSE(decoded.why.empty());
  }
}

TEST(BusMessageNumbers, StableInRangeAndWithoutRegardToCase) {
  // Programs of other builds and versions must agree on these numbers.
  EXPECT_EQ(RegisterBusMessage("TaskbarCreated"), 0xF9E8u);
  std::set<uint32_t> numbers;
  for (const char* name : kProgramMessages) {
    uint32_t number = RegisterBusMessage(name);
    EXPECT_GE(number, kFirstBusMessage) << name;
    EXPECT_LE(number, kLastBusMessage) << name;
    numbers.insert(number);
  }
  // The programs tell their six messages apart by number too.
  EXPECT_EQ(numbers.size(), std::size(kProgramMessages));
  EXPECT_EQ(RegisterBusMessage("dravo_app_notification"),
            RegisterBusMessage("DRAVO_APP_NOTIFICATION"));
  for (std::string bad : {std::string(), std::string(kMaxBusNameLength + 1, 'A'),
                          std::string("A\nB"), std::string("\xC3\xB1")}) {
    EXPECT_THROW(RegisterBusMessage(bad), MessageBusError);
  }
}

TEST(BusMessageNumbers, SameInAnotherProcess) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const char* name : kProgramMessages) {
      uint32_t number = RegisterBusMessage(name);
      if (write(pipe_fds[1], &number, sizeof number) != sizeof number) _exit(1);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  for (const char* name : kProgramMessages) {
    uint32_t number = 0;
    ASSERT_EQ(read(pipe_fds[0], &number, sizeof number), static_cast<ssize_t>(sizeof number));
    EXPECT_EQ(number, RegisterBusMessage(name)) << name;
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

// The child opens endpoint "child", reports that it listens, and writes back
// the parameters of the first "WM_HIDE_DRAVSERV2" it gets.
[[noreturn]] void RunChildEndpoint(int ready_fd, int result_fd) {
  std::unique_ptr<MainLoop> loop = MakeHeadlessLoop();
  MessageBus bus(*loop);
  Inbox inbox;
  bus.Open("child");
  inbox.Listen(bus, "WM_HIDE_DRAVSERV2");
  char ready = 'R';
  if (write(ready_fd, &ready, 1) != 1) _exit(2);
  if (!Serve(*loop, [&] { return !inbox.got.empty(); })) _exit(3);
  int64_t params[2] = {static_cast<int64_t>(inbox.got[0].wparam), inbox.got[0].lparam};
  if (write(result_fd, params, sizeof params) != sizeof params) _exit(4);
  _exit(0);
}

TEST_F(MessageBusTest, BroadcastReachesEveryEndpointInThisAndAnotherProcess) {
  int ready[2], result[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunChildEndpoint(ready[1], result[1]);
  close(ready[1]);
  close(result[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  MessageBus first(*loop_), second(*loop_);
  first.Open("first");
  second.Open("second");
  Inbox first_inbox, second_inbox;
  first_inbox.Listen(first, "WM_HIDE_DRAVSERV2");
  second_inbox.Listen(second, "wm_hide_dravserv2");
  EXPECT_EQ(first.Broadcast("WM_HIDE_DRAVSERV2", 7, -9), 3);

  ASSERT_TRUE(Serve(*loop_, [&] { return !first_inbox.got.empty() && !second_inbox.got.empty(); }));
  for (Inbox* inbox : {&first_inbox, &second_inbox}) {
    ASSERT_EQ(inbox->got.size(), 1u);
    EXPECT_EQ(inbox->got[0].message, RegisterBusMessage("WM_HIDE_DRAVSERV2"));
    EXPECT_EQ(inbox->got[0].wparam, 7u);
    EXPECT_EQ(inbox->got[0].lparam, -9);
  }
  int64_t params[2] = {};
  ASSERT_EQ(read(result[0], params, sizeof params), static_cast<ssize_t>(sizeof params));
  EXPECT_EQ(params[0], 7);
  EXPECT_EQ(params[1], -9);
  close(ready[0]);
  close(result[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST_F(MessageBusTest, PostReachesOneEndpointAndHandlersMatchTheName) {
  MessageBus sender(*loop_), receiver(*loop_);
  sender.Open("sender");
  receiver.Open("receiver");
  Inbox hide, close_inbox, at_sender;
  hide.Listen(receiver, "WM_HIDE_DRAVSERV2");
  close_inbox.Listen(receiver, "WM_CLOSE_DRAVSERV2");
  at_sender.Listen(sender, "WM_CLOSE_DRAVSERV2");
  EXPECT_TRUE(sender.Post("receiver", "WM_CLOSE_DRAVSERV2", 1, 2));
  EXPECT_FALSE(sender.Post("nobody", "WM_CLOSE_DRAVSERV2", 1, 2));
  EXPECT_THROW(sender.Post("../receiver", "WM_CLOSE_DRAVSERV2", 1, 2), MessageBusError);

  ASSERT_TRUE(Serve(*loop_, [&] { return !close_inbox.got.empty(); }));
  EXPECT_TRUE(hide.got.empty());
  EXPECT_TRUE(at_sender.got.empty());
}

// Two names with one number: a receiver of one never gets the other.
TEST_F(MessageBusTest, NamesThatShareANumberStayApart) {
  std::map<uint32_t, std::string> seen;
  std::string name, twin;
  for (int i = 0; twin.empty(); ++i) {
    name = "MSG" + std::to_string(i);
    auto [it, inserted] = seen.emplace(RegisterBusMessage(name), name);
    if (!inserted) twin = it->second;
  }
  ASSERT_EQ(RegisterBusMessage(name), RegisterBusMessage(twin));
  MessageBus bus(*loop_);
  bus.Open("solo");
  Inbox inbox;
  inbox.Listen(bus, name);
  bus.Broadcast(twin, 1, 0);
  bus.Broadcast(name, 2, 0);
  ASSERT_TRUE(Serve(*loop_, [&] { return !inbox.got.empty(); }));
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].wparam, 2u);
}

// Each bad datagram is followed by a good one; only the good ones arrive, in
// order, so each bad one was read and dropped.
TEST_F(MessageBusTest, MalformedDatagramsAreDroppedAndLaterOnesDelivered) {
  MessageBus bus(*loop_);
  bus.Open("target");
  Inbox inbox;
  inbox.Listen(bus, "ABC");
  int fd = ConnectedSocket(BusFolder() / "target");
  ASSERT_GE(fd, 0);
  std::vector<std::pair<std::string, Bytes>> bad;
  for (BadDatagram& row : BadDatagrams()) bad.emplace_back(row.what, row.bytes);
  bad.emplace_back("oversized", Resized(EncodeBusDatagram("ABC", 0, 0), kMaxBusDatagramSize + 100));
  uint64_t sequence = 0;
  for (const auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    if (!bytes.empty()) {
      ASSERT_TRUE(SendRaw(fd, bytes));
    }
    ASSERT_TRUE(SendRaw(fd, EncodeBusDatagram("ABC", ++sequence, 0)));
    ASSERT_TRUE(Serve(*loop_, [&] { return inbox.got.size() == sequence; }));
    EXPECT_EQ(inbox.got.back().wparam, sequence);
  }
  close(fd);
}

TEST_F(MessageBusTest, DatagramCarryingADescriptorIsDropped) {
  MessageBus bus(*loop_);
  bus.Open("target");
  Inbox inbox;
  inbox.Listen(bus, "ABC");
  int fd = ConnectedSocket(BusFolder() / "target");
  ASSERT_GE(fd, 0);
  int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(SendRaw(fd, EncodeBusDatagram("ABC", 1, 0), std::nullopt, passed));
  ASSERT_TRUE(SendRaw(fd, EncodeBusDatagram("ABC", 2, 0)));
  ASSERT_TRUE(Serve(*loop_, [&] { return !inbox.got.empty(); }));
  EXPECT_EQ(inbox.got[0].wparam, 2u);
  close(passed);
  close(fd);
}

// Another user cannot reach the bus folder (0700); to reach the credential
// check, one is handed a socket connected before it dropped root, and root
// also states another uid outright, which the kernel lets it do.
TEST_F(MessageBusTest, DatagramsFromAnotherUidAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "hace falta ejecutar como root";
  MessageBus bus(*loop_);
  bus.Open("target");
  Inbox inbox;
  inbox.Listen(bus, "ABC");
  int fd = ConnectedSocket(BusFolder() / "target");
  ASSERT_GE(fd, 0);

  ucred forged{getpid(), 4242, 4242};
  ASSERT_TRUE(SendRaw(fd, EncodeBusDatagram("ABC", 1, 0), forged));
  if (test::ThrowawayUser::Available()) {
    test::ThrowawayUser user("bus");
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.RunAs([&] { return SendRaw(fd, EncodeBusDatagram("ABC", 2, 0)) ? 0 : 1; }), 0);
  }
  ucred own{getpid(), geteuid(), getegid()};
  ASSERT_TRUE(SendRaw(fd, EncodeBusDatagram("ABC", 3, 0), own));
  ASSERT_TRUE(Serve(*loop_, [&] { return !inbox.got.empty(); }));
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].wparam, 3u);
  close(fd);
}

// A socket file nobody is bound to, as a program that died leaves it.
void MakeDeadSocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = AddressOf(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST_F(MessageBusTest, DeadSocketsArePassedOverAndRemoved) {
  MessageBus bus(*loop_);
  bus.Open("live");
  MakeDeadSocket(BusFolder() / "dead");
  EXPECT_EQ(bus.Broadcast("ABC", 0, 0), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(BusFolder() / "dead")));

  MakeDeadSocket(BusFolder() / "reborn");
  MessageBus reborn(*loop_);
  reborn.Open("reborn");
  Inbox inbox;
  inbox.Listen(reborn, "ABC");
  EXPECT_TRUE(bus.Post("reborn", "ABC", 5, 0));
  ASSERT_TRUE(Serve(*loop_, [&] { return !inbox.got.empty(); }));

  MessageBus twin(*loop_);
  EXPECT_THROW(twin.Open("live"), MessageBusError);
  EXPECT_TRUE(fs::is_socket(BusFolder() / "live"));
}

// Entries that are not sockets of ours are never sent to, followed or
// removed.
TEST_F(MessageBusTest, EntriesThatAreNotOurSocketsAreLeftAlone) {
  MessageBus bus(*loop_);
  bus.Open("live");
  fs::path outside = root_ / "outside.sock";
  int outside_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address = AddressOf(outside);
  ASSERT_EQ(bind(outside_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(outside, BusFolder() / "trap");
  test::WriteFile(BusFolder() / "plain", "x");
  std::optional<test::ThrowawayUser> other;
  if (geteuid() == 0 && test::ThrowawayUser::Available()) {
    other.emplace("bus");
    int foreign_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un foreign = AddressOf(BusFolder() / "foreign");
    ASSERT_EQ(bind(foreign_fd, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign), 0);
    ASSERT_EQ(lchown((BusFolder() / "foreign").c_str(), other->uid(), other->gid()), 0);
    EXPECT_EQ(bus.Broadcast("ABC", 0, 0), 1);
    char byte;
    EXPECT_LT(recv(foreign_fd, &byte, 1, MSG_DONTWAIT), 0);
    close(foreign_fd);
  } else {
    EXPECT_EQ(bus.Broadcast("ABC", 0, 0), 1);
  }
  EXPECT_FALSE(bus.Post("trap", "ABC", 0, 0));
  // Sends are queued before Broadcast and Post return: nothing came out here.
  char byte;
  EXPECT_LT(recv(outside_fd, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(fs::is_symlink(BusFolder() / "trap"));
  EXPECT_TRUE(fs::exists(BusFolder() / "plain"));
  close(outside_fd);
}

TEST_F(MessageBusTest, FullReceiverLosesDatagramsWithoutStoppingTheSender) {
  std::unique_ptr<MainLoop> idle_loop = MakeHeadlessLoop();
  MessageBus sender(*loop_), slow(*idle_loop);
  sender.Open("sender");
  slow.Open("slow");
  Inbox inbox;
  inbox.Listen(slow, "ABC");
  int sent = 0;
  while (sender.Post("slow", "ABC", sent, 0) && sent < 1000000) ++sent;
  ASSERT_LT(sent, 1000000) << "the receiver's queue never filled";
  ASSERT_TRUE(Serve(*idle_loop, [&] { return inbox.got.size() == static_cast<size_t>(sent); }));
  EXPECT_TRUE(sender.Post("slow", "ABC", 0, 0));
}

TEST_F(MessageBusTest, BusFolderIsPrivateAndCloseRemovesTheEndpoint) {
  MessageBus bus(*loop_);
  bus.Open("mine");
  struct stat st;
  ASSERT_EQ(lstat(BusFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  bus.Close();
  EXPECT_FALSE(fs::exists(BusFolder() / "mine"));
  EXPECT_THROW(bus.Broadcast("ABC", 0, 0), MessageBusError);
  for (const char* bad : {"", ".hidden", "a/b", "..", "sp ace"}) {
    EXPECT_THROW(bus.Open(bad), MessageBusError) << bad;
  }
}

TEST_F(MessageBusTest, UnsafeFoldersAreRefused) {
  fs::path runtime = UserRuntimeDir();
  MessageBus bus(*loop_);
  fs::create_directories(runtime);
  fs::permissions(runtime.parent_path(), fs::perms::all);  // the user's folder, open to all
  EXPECT_THROW(bus.Open("mine"), MessageBusError);
  fs::permissions(runtime.parent_path(), fs::perms::owner_all);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", runtime / "bus");
  EXPECT_ANY_THROW(bus.Open("mine"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(MessageBusTest, HandlerMayEndTheBusItRunsOn) {
  auto bus = std::make_unique<MessageBus>(*loop_);
  bus->Open("short");
  int calls = 0;
  bus->Subscribe("ABC", [&](const BusMessage&) {
    ++calls;
    bus.reset();
  });
  bus->Subscribe("ABC", [&](const BusMessage&) { ++calls; });
  bus->Broadcast("ABC", 0, 0);
  bus->Broadcast("ABC", 0, 0);
  ASSERT_TRUE(Serve(*loop_, [&] { return bus == nullptr; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvex
