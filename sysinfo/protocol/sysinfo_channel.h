// The encrypted channel of "Lib_SysInfo": each message travels in one frame
// sealed with AES-128-GCM under the shared key (the setting "CipherKey").
//
// Frame layout (the length is little-endian):
//
//   offset   size  field
//   0        4     L, the size of what follows: 12 + ciphertext + 16
//                  (28 <= L <= 28 + the largest message the receiver
//                  accepts: 16 MiB, 1 MiB by default for a request the
//                  service receives; anything else closes the connection)
//   4        12    nonce, 12 random bytes drawn afresh for every frame
//                  (from the kernel's random source)
//   16       L-28  ciphertext of the message (same size as the message)
//   L-12     16    GCM authentication tag
//
// The additional authenticated data, never sent, is "OVSI", the direction
// byte (1 client to server, 2 server to client) and the frame's sequence
// number within its direction on this connection (8 bytes, little-endian,
// from 0). So a request cannot be reflected back as a response, and a frame
// replayed, dropped or reordered inside a connection fails authentication.
// Random nonces keep the key safe across connections, which share it. A frame
// that fails authentication ends the connection: the receiver throws and the
// caller closes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sysinfo/protocol/sysinfo_socket.h"

namespace orvex {

using CipherKey = std::array<uint8_t, 16>;
using FrameNonce = std::array<uint8_t, 12>;

enum class Direction : uint8_t {
  kToServer = 1,
  kToClient = 2,
};

inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The whole frame (length field included) carrying `message`, with the nonce
// given. Throws ChannelError when the message is larger than the bound.
std::string SealFrame(const CipherKey& key, Direction direction, uint64_t sequence,
                      const FrameNonce& nonce, std::string_view message);
// The same with a fresh random nonce.
std::string SealFrame(const CipherKey& key, Direction direction, uint64_t sequence,
                      std::string_view message);

// The message inside a frame's `body` (what follows the length field). Throws
// ChannelError when the body is too short or fails authentication.
std::string OpenFrame(const CipherKey& key, Direction direction, uint64_t sequence,
                      std::string_view body);

// The bytes of frames being received by every connection of a server, held
// under one limit so that many peers announcing large frames cannot make the
// process allocate what they claim. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `bytes` when they fit under the limit; otherwise takes nothing and
  // returns false.
  bool Take(size_t bytes);
  // Gives back bytes taken earlier.
  void Give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// What a receiver accepts of one frame.
struct ReceiveLimits {
  // The largest message the frame may carry; a larger announced size closes
  // the connection before its body is read.
  size_t max_message = 0;
  // The whole frame must have arrived by then.
  std::chrono::steady_clock::time_point deadline;
  // Where the frame's bytes are counted while it arrives; may be null.
  ByteBudget* budget = nullptr;
};

// One end of a connection: sends frames in one direction and receives them in
// the other, each within the time-out. Does not own the descriptor.
class Channel {
 public:
  // `sending` is the direction of the frames this end sends.
  Channel(int fd, const CipherKey& key, Direction sending, std::chrono::milliseconds timeout);

  // Seals and writes one message. Throws ChannelError.
  void Send(std::string_view message);
  // Reads and opens one frame into `message`. Returns false when the peer
  // closed the connection before a frame began; throws ChannelError for a
  // time-out, a frame cut short, a size out of bounds or a failed
  // authentication. Memory grows with the bytes that actually arrive, not
  // with the size the peer announces.
  bool Receive(std::string& message);
  // The same within `limits`: the announced size is checked against
  // max_message, and every byte of the frame is taken from the budget while
  // it is received (a frame that finds the budget spent ends the connection)
  // and given back once the frame is opened or refused.
  bool Receive(std::string& message, const ReceiveLimits& limits);

 private:
  int fd_;
  CipherKey key_;
  Direction sending_;
  Direction receiving_;
  std::chrono::milliseconds timeout_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

}  // namespace orvex
