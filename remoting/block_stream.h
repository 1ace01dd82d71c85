// Whole blocks over a stream socket, with bounds and time-outs, and
// BlockChannel: one connection's sender of blocks for an interpreter.
//
// Reading a block checks the signature before anything else, refuses a
// negative length or one above the bound (64 MiB unless set otherwise) with
// "Invalid data packet", and grows its buffer only as the bytes arrive, so a
// peer that claims a large block gets no memory for the claim. Once a block
// has begun, each further read waits at most the I/O time-out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "remoting/DataBlock.h"
#include "remoting/DataBlockInterpreter.h"

namespace orvex {

// The transport failed: a short or failed read, a closed peer, a time-out.
class ESocketConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kErrorReadingFromSocket = "Error reading from socket";

struct BlockStreamLimits {
  uint32_t max_block_size = 64u * 1024 * 1024;  // payload bytes
  int io_timeout_ms = 60000;                    // within one block
};

enum class ReadBlockStatus { kBlock, kNothing, kClosed };

struct ReadBlockResult {
  ReadBlockStatus status = ReadBlockStatus::kNothing;
  TDataBlock block;
};

// Reads one block from `fd`. Waits up to `wait_ms` (-1: without limit) for
// its first byte: kNothing when none came, kClosed when the peer closed
// before it. Throws EDataBlockError "Invalid data packet" for a bad header,
// ESocketConnectionError "Error reading from socket" when the peer closes
// inside a block or a read fails, and "Tiempo de espera agotado leyendo del
// socket" when a started block stalls.
ReadBlockResult ReadBlock(int fd, const BlockStreamLimits& limits, int wait_ms);
// Sends the whole block (header and payload) from its memory. Throws
// ESocketConnectionError "Error escribiendo en el socket" when the peer is gone or
// the write stalls past the I/O time-out.
void WriteBlock(int fd, TDataBlock& block, const BlockStreamLimits& limits);

// A connected stream socket speaking blocks. It sends requests and waits for
// their replies; requests of the peer that arrive meanwhile go to the
// interpreter (which in synchronous mode refuses them). Any failure of the
// stream, a reply that does not fit the request or a wait that ends without
// a reply closes the connection and tells the interpreter, whose proxies are
// then dead. Writes from several threads are serialised; reading is meant
// for one thread at a time.
class BlockChannel : public ISendDataBlock {
 public:
  static constexpr int kMaxNestedCalls = 64;

  // Takes ownership of `fd`. `reply_timeout_ms` bounds the wait for a reply
  // (-1: without limit).
  BlockChannel(int fd, BlockStreamLimits limits = {}, int reply_timeout_ms = -1);
  ~BlockChannel() override;
  BlockChannel(const BlockChannel&) = delete;
  BlockChannel& operator=(const BlockChannel&) = delete;

  void SetInterpreter(TCustomDataBlockInterpreter* interpreter) { interpreter_ = interpreter; }
  // Throws ESocketConnectionError "La conexión está cerrada" when closed; without
  // a reply in time: "Expected return value not received". Calls nested
  // through callbacks deeper than kMaxNestedCalls are refused with
  // EInterpreterError "Demasiadas llamadas anidadas en la conexión", so two
  // peers calling each other back without end cannot exhaust the stack.
  std::optional<TDataBlock> SendRequest(TDataBlock& block, bool wait_for_result) override;
  // Answers the peer's requests until it closes the connection. A stream
  // failure closes the channel and is thrown.
  void Serve();
  // Handles at most one block, waiting up to `wait_ms` for it; false when
  // the peer closed.
  bool ServeOne(int wait_ms);
  // Shuts the socket down and tells the interpreter; idempotent.
  void Close();
  bool IsOpen() const;

 private:
  ReadBlockResult Receive(int wait_ms);
  void Fail();

  int fd_;
  BlockStreamLimits limits_;
  int reply_timeout_ms_;
  TCustomDataBlockInterpreter* interpreter_ = nullptr;
  mutable std::mutex write_mutex_;
  bool open_ = true;
  int waiting_ = 0;  // requests of this channel waiting for their replies
};

}  // namespace orvex
