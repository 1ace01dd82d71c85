#include "remoting/block_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace orvex {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

// Waits for `events` on `fd`; false on time-out.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw ESocketConnectionError(kErrorReadingFromSocket);
  }
}

// Reads up to `count` bytes, waiting up to `timeout_ms` for the first of
// them: nullopt on time-out, 0 when the peer closed. The read is tried before
// any wait, so a block that is already there costs one call.
std::optional<size_t> TryRead(int fd, uint8_t* out, size_t count, int timeout_ms) {
  for (;;) {
    ssize_t n = ::recv(fd, out, count, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw ESocketConnectionError(kErrorReadingFromSocket);
    if (!WaitFor(fd, POLLIN, timeout_ms)) return std::nullopt;
  }
}

// Inside a block: some bytes within the I/O time-out, and never a close.
size_t ReadSome(int fd, uint8_t* out, size_t count, int timeout_ms) {
  std::optional<size_t> n = TryRead(fd, out, count, timeout_ms);
  if (!n) throw ESocketConnectionError("Tiempo de espera agotado leyendo del socket");
  if (*n == 0) throw ESocketConnectionError(kErrorReadingFromSocket);
  return *n;
}

}  // namespace

ReadBlockResult ReadBlock(int fd, const BlockStreamLimits& limits, int wait_ms) {
  ReadBlockResult result;
  uint8_t header[kBlockHeaderSize];
  std::optional<size_t> first = TryRead(fd, header, kBlockHeaderSize, wait_ms);
  if (!first) return result;
  if (*first == 0) {
    result.status = ReadBlockStatus::kClosed;
    return result;
  }
  size_t have = *first;
  while (have < 4) have += ReadSome(fd, header + have, kBlockHeaderSize - have, limits.io_timeout_ms);
  // The signature is judged before anything is waited for behind it.
  CheckSignature(GetU32(header));
  while (have < kBlockHeaderSize) {
    have += ReadSome(fd, header + have, kBlockHeaderSize - have, limits.io_timeout_ms);
  }
  int32_t length = static_cast<int32_t>(GetU32(header + 4));
  if (length < 0 || static_cast<uint32_t>(length) > limits.max_block_size) {
    throw EDataBlockError(kInvalidDataPacket);
  }
  std::vector<uint8_t> packet(header, header + kBlockHeaderSize);
  size_t total = kBlockHeaderSize + static_cast<size_t>(length);
  while (packet.size() < total) {
    size_t at = packet.size();
    packet.resize(std::min(total, at + kReadChunk));
    size_t n = ReadSome(fd, packet.data() + at, packet.size() - at, limits.io_timeout_ms);
    packet.resize(at + n);
  }
  result.block.LoadPacket(packet.data(), packet.size(), true);
  result.status = ReadBlockStatus::kBlock;
  return result;
}

void WriteBlock(int fd, TDataBlock& block, const BlockStreamLimits& limits) {
  std::span<const uint8_t> bytes = block.GetStream();
  if (block.GetSize() > limits.max_block_size) throw EDataBlockError(kInvalidDataPacket);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, limits.io_timeout_ms)) throw ESocketConnectionError("Error escribiendo en el socket");
      continue;
    }
    throw ESocketConnectionError("Error escribiendo en el socket");
  }
}

BlockChannel::BlockChannel(int fd, BlockStreamLimits limits, int reply_timeout_ms)
    : fd_(fd), limits_(limits), reply_timeout_ms_(reply_timeout_ms) {}

BlockChannel::~BlockChannel() {
  interpreter_ = nullptr;
  Close();
  ::close(fd_);
}

bool BlockChannel::IsOpen() const {
  std::lock_guard lock(write_mutex_);
  return open_;
}

void BlockChannel::Close() {
  {
    std::lock_guard lock(write_mutex_);
    if (!open_) return;
    open_ = false;
    ::shutdown(fd_, SHUT_RDWR);
  }
  if (interpreter_ != nullptr) interpreter_->ConnectionLost();
}

void BlockChannel::Fail() { Close(); }

ReadBlockResult BlockChannel::Receive(int wait_ms) {
  try {
    return ReadBlock(fd_, limits_, wait_ms);
  } catch (...) {
    // After a bad header or a broken read the stream is out of step.
    Fail();
    throw;
  }
}

std::optional<TDataBlock> BlockChannel::SendRequest(TDataBlock& block, bool wait_for_result) {
  if (wait_for_result && waiting_ >= kMaxNestedCalls) {
    throw EInterpreterError("Demasiadas llamadas anidadas en la conexión");
  }
  {
    std::lock_guard lock(write_mutex_);
    if (!open_) throw ESocketConnectionError("La conexión está cerrada");
    try {
      WriteBlock(fd_, block, limits_);
    } catch (const ESocketConnectionError&) {
      open_ = false;
      ::shutdown(fd_, SHUT_RDWR);
      if (interpreter_ != nullptr) interpreter_->ConnectionLost();
      throw;
    }
  }
  if (!wait_for_result) return std::nullopt;
  uint8_t action = block.Action();
  ++waiting_;
  struct Leave {
    int& count;
    ~Leave() { --count; }
  } leave{waiting_};
  for (;;) {
    ReadBlockResult in = Receive(reply_timeout_ms_);
    if (in.status == ReadBlockStatus::kNothing) {
      // A late reply would be taken for the answer to a later request.
      Fail();
      throw EInterpreterError("Expected return value not received");
    }
    if (in.status == ReadBlockStatus::kClosed) {
      Fail();
      throw ESocketConnectionError(kErrorReadingFromSocket);
    }
    if (in.block.IsReply()) {
      if (in.block.Action() != action && in.block.Action() != kActionError) {
        Fail();
        throw EDataBlockError(kInvalidDataPacket);
      }
      return std::move(in.block);
    }
    if (interpreter_ == nullptr) {
      Fail();
      throw EDataBlockError(kInvalidDataPacket);
    }
    interpreter_->HandleBlock(in.block);
  }
}

bool BlockChannel::ServeOne(int wait_ms) {
  ReadBlockResult in = Receive(wait_ms);
  if (in.status == ReadBlockStatus::kClosed) {
    Close();
    return false;
  }
  if (in.status == ReadBlockStatus::kNothing) return true;
  if (interpreter_ == nullptr) {
    Fail();
    throw EDataBlockError(kInvalidDataPacket);
  }
  try {
    interpreter_->HandleBlock(in.block);
  } catch (...) {
    // Only replies nobody asked for get here: the peer is out of step.
    Fail();
    throw;
  }
  return true;
}

void BlockChannel::Serve() {
  while (IsOpen() && ServeOne(-1)) {
  }
}

}  // namespace orvex
