// LocalConnection: one end of the local channel, served by the apartment's
// main loop. The socket never blocks: what arrives waits in the
// connection's input buffer until a block is whole, and what is sent waits
// in its output buffer until the peer takes it, so one slow peer holds only
// its own connection.
//
// Deadlines (LocalChannelSettings), each of which drops the connection:
//  - a block must be whole within block_deadline of its first byte;
//  - an answer queued for the peer must be taken within
//    unread_answer_deadline;
//  - a call that waits for the peer's answer gives up after its call
//    deadline, counted only while the peer owes the answer: the time spent
//    serving the peer's own requests meanwhile does not count, and an answer
//    that has arrived is kept, however long inner calls keep the waiting
//    call from seeing it.
//
// Replies carry no call number, so a connection has at most one call that
// the peer is answering at a time: a second call waits until the first is
// answered, unless it is made while the peer's own request is being served
// (the peer is then waiting for us and answers the inner call first).
//
// Thread rule: every method on the thread of the loop it was made on; a call
// from another thread is refused with AutomationError kHrWrongThread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "remoting/DataBlockInterpreter.h"
#include "remoting/local_caller.h"
#include "remoting/local_channel.h"

namespace orvex {

class LocalConnection : public ISendDataBlock,
                        public std::enable_shared_from_this<LocalConnection> {
 public:
  using Clock = MainLoop::Clock;
  static constexpr size_t kMaxNestedCalls = 64;

  // Takes ownership of the connected socket `fd`. `call_deadline` bounds the
  // wait for each answer of the peer (nullopt: without limit).
  static std::shared_ptr<LocalConnection> Make(
      MainLoop& loop, int fd, const InterpreterOptions& options,
      const LocalChannelSettings& settings, std::optional<std::chrono::milliseconds> call_deadline);
  ~LocalConnection() override;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  TDataBlockInterpreter& interpreter() { return interpreter_; }
  // Runs once, on the loop, when the connection ends.
  void OnClosed(std::function<void()> handler) { on_closed_ = std::move(handler); }

  // Sends `block`; with `wait_for_result`, waits in a nested run of the loop
  // for its reply. Throws ESocketConnectionError when the connection is or
  // becomes closed, EInterpreterError "Expected return value not received"
  // when the call deadline passes (the connection is then dropped).
  std::optional<TDataBlock> SendRequest(TDataBlock& block, bool wait_for_result) override;
  // Changes the call deadline for the calls that follow.
  void SetCallDeadline(std::optional<std::chrono::milliseconds> deadline) {
    call_deadline_ = deadline;
  }
  std::optional<std::chrono::milliseconds> CallDeadline() const { return call_deadline_; }

  // Shuts the socket down, ends the proxies and the object table; idempotent.
  void Close();
  bool IsOpen() const { return open_; }
  // Output bytes the peer has not taken yet (for tests and logs).
  size_t PendingOutput() const { return out_.size() - out_sent_; }

 private:
  struct PendingCall;

  LocalConnection(MainLoop& loop, int fd, const InterpreterOptions& options,
                  const LocalChannelSettings& settings,
                  std::optional<std::chrono::milliseconds> call_deadline);
  void Start();
  void OnEvents(uint32_t events);
  // Reads what the socket holds now; false when the peer closed.
  bool ReadAvailable();
  // Takes whole blocks out of the input buffer and handles them, one at a time.
  void DispatchBlocks();
  // A whole block from the input buffer, or nullopt; throws for a bad header.
  std::optional<TDataBlock> TakeBlock();
  void HandleRequest(TDataBlock& block);
  void TakeReply(TDataBlock block);
  void Queue(TDataBlock& block);
  void Flush();
  void UpdateInterest();
  void ArmBlockDeadline();
  bool MaySendCall() const;
  void CheckThread() const;

  MainLoop& loop_;
  int fd_;
  LocalChannelSettings settings_;
  std::optional<std::chrono::milliseconds> call_deadline_;
  TDataBlockInterpreter interpreter_;
  bool open_ = true;
  MainLoop::Id watch_ = 0;
  std::optional<MainLoop::Id> block_timer_;
  std::optional<MainLoop::Id> answer_timer_;
  std::vector<uint8_t> in_;
  size_t in_used_ = 0;  // bytes of in_ already taken as blocks
  size_t in_end_ = 0;   // bytes of in_ that hold what has arrived
  std::vector<uint8_t> out_;
  size_t out_sent_ = 0;
  std::vector<std::shared_ptr<PendingCall>> calls_;
  int serving_ = 0;  // requests of the peer being served now (nested)
  std::function<void()> on_closed_;
  std::thread::id thread_;
  std::optional<LocalCaller> peer_;  // the program at the other end
  Clock::time_point block_started_;
};

}  // namespace orvex
