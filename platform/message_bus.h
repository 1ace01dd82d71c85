// The per-user message bus: registered messages and broadcasts between the
// programs of one user, as registered window messages and broadcasts to all
// top-level windows travel on the desktop they were written for.
//
// Each program opens an endpoint: an AF_UNIX datagram socket in the bus
// folder, <runtime folder>/bus (0700, the user's alone). A broadcast is one
// datagram to every endpoint there, the sender's own included, as a
// broadcast reaches the sender's own windows. Delivery is asynchronous and
// unconfirmed, like a posted or notify-sent message: a receiver whose queue
// is full loses that datagram and the sender never waits. Posting and
// notify-sending are therefore one and the same here, and a sender that
// would do both broadcasts once, so each receiver handles the message once.
//
// Every datagram carries the message's name; receivers match by name, never
// by number, so two names that share a number never reach each other's
// handlers. A datagram is taken only from a sender of our own uid (the
// kernel's SCM_CREDENTIALS) and only when it decodes strictly; anything else
// is dropped without a word, as are datagrams that carry descriptors.
//
// Sockets are bound and reached through /proc/self/fd paths of descriptors
// already checked (the bus folder, an entry opened without following a
// link), so a name swapped after the check is never reached; /proc must be
// mounted.
//
// Datagram layout. Integers are little-endian; nothing follows the name.
//
//   offset size  field
//   0      4     magic "OVMB" (4F 56 4D 42)
//   4      1     version, 1
//   5      1     reserved, 0
//   6      2     name length N (1..kMaxBusNameLength)
//   8      8     wparam (unsigned)
//   16     8     lparam (two's complement)
//   24     N     name: printable ASCII (0x20..0x7E)
//
// Thread rule: a MessageBus belongs to the thread of its MainLoop; its
// handlers run there. RegisterBusMessage is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_access.h"
#include "platform/main_loop.h"

namespace orvex {

// Registered message numbers lie in 0xC000..0xFFFF, where the desktop
// platform put them, so numbers the programs compare keep their range.
constexpr uint32_t kFirstBusMessage = 0xC000;
constexpr uint32_t kLastBusMessage = 0xFFFF;
// Longest message name; the longest the programs use is 22 bytes.
constexpr size_t kMaxBusNameLength = 255;
constexpr size_t kBusHeaderSize = 24;
constexpr size_t kMaxBusDatagramSize = kBusHeaderSize + kMaxBusNameLength;
// Longest endpoint name: it becomes a file name inside a socket address.
constexpr size_t kMaxBusEndpointLength = 64;

// A name that can not travel on the bus, or a bus that can not be opened.
// what() is Spanish.
class MessageBusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number of the message `name` (compared without case): the same in
// every process of every user, kFirstBusMessage + a digest of the upper-case
// name. Two names may share a number; the bus keeps them apart by name.
// Throws MessageBusError for a name that is empty, longer than
// kMaxBusNameLength or holds anything but printable ASCII.
uint32_t RegisterBusMessage(std::string_view name);

struct BusMessage {
  uint32_t message = 0;  // RegisterBusMessage(name)
  std::string name;      // as the sender wrote it
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

enum class BusDecodeStatus {
  kOk,
  kTooShort,     // fewer bytes than the fixed header
  kBadMagic,     // not "OVMB"
  kBadVersion,   // a version we do not read
  kBadReserved,  // the reserved byte is not 0
  kBadLength,    // name length 0, over the bound, or not the bytes that follow
  kBadName,      // a byte outside printable ASCII in the name
};

struct BusDecodeResult {
  BusDecodeStatus status = BusDecodeStatus::kTooShort;
  BusMessage message;  // when ok()
  // Spanish reason for people, empty for kOk.
  std::string why;
  bool ok() const { return status == BusDecodeStatus::kOk; }
};

// The datagram of `name` with its two parameters. Throws MessageBusError
// for a name RegisterBusMessage refuses.
std::vector<uint8_t> EncodeBusDatagram(std::string_view name, uint64_t wparam, int64_t lparam);

// Decodes one datagram strictly by the layout above.
BusDecodeResult DecodeBusDatagram(std::span<const uint8_t> datagram);

// One program's endpoint on the bus.
class MessageBus {
 public:
  using Handler = std::function<void(const BusMessage&)>;
  using SubscriptionId = uint64_t;

  // Receives on `loop`, which must outlive the bus. The bus folder is
  // <UserRuntimeDir()>/bus, read when Open() runs.
  explicit MessageBus(MainLoop& loop);
  ~MessageBus();
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;

  // Binds the endpoint `endpoint` (letters, digits, ".", "_", "-", at most
  // kMaxBusEndpointLength, not starting with ".") in the bus folder, making
  // the folder when missing, and starts receiving on the loop. A socket of
  // that name left by a dead program is replaced; one in use is refused.
  // Throws MessageBusError (folder not ours or not private, name in use or
  // not valid) or std::system_error.
  void Open(const std::string& endpoint);
  // Stops receiving and removes the endpoint's socket. Also done on
  // destruction.
  void Close();
  bool is_open() const { return socket_.valid(); }

  // Calls `handler` on the loop's thread for every message named `name`
  // (without case) that arrives. Throws MessageBusError for a bad name.
  SubscriptionId Subscribe(std::string_view name, Handler handler);
  // Ends a subscription; safe from inside a handler. Unknown ids are ignored.
  void Unsubscribe(SubscriptionId id);

  // Sends the message to every endpoint in the bus folder, ours included,
  // and answers how many took it. Entries that are not sockets of our uid
  // are passed over (links are never followed); a socket nobody listens on
  // any more is removed. Needs Open(); throws MessageBusError otherwise or
  // for a bad name.
  int Broadcast(std::string_view name, uint64_t wparam, int64_t lparam);
  // Sends the message to the endpoint `endpoint` alone; false when there is
  // no such endpoint, nobody listens on it or its queue is full.
  bool Post(const std::string& endpoint, std::string_view name, uint64_t wparam, int64_t lparam);

 private:
  enum class SendResult { kSent, kGone, kSkipped };

  SendResult SendTo(const std::string& entry, const std::vector<uint8_t>& datagram);
  void RemoveIfSame(const std::string& entry, dev_t dev, ino_t ino);
  void BindEndpoint(const std::string& endpoint);
  bool ReplaceDeadSocket(const std::string& endpoint);
  void OnReadable();
  bool ReceiveOne();
  void Dispatch(const BusMessage& message);

  struct Subscription {
    std::string upper_name;
    Handler handler;
  };

  MainLoop& loop_;
  UniqueFd folder_;  // the checked bus folder
  UniqueFd socket_;  // our endpoint, bound and watched
  std::string endpoint_;
  dev_t bound_dev_ = 0;  // the socket file we bound, so Close removes only it
  ino_t bound_ino_ = 0;
  MainLoop::Id watch_ = 0;
  SubscriptionId next_subscription_ = 1;
  std::map<SubscriptionId, Subscription> subscriptions_;
  // Cleared on destruction, so a handler that destroys the bus ends dispatch.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvex
