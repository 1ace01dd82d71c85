#include "remoting/local_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/automation/automation_error.h"
#include "remoting/block_stream.h"

namespace orvex {

namespace {

// What one readiness event may read, so a fast peer cannot starve the rest.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadPerEvent = 256 * 1024;

}  // namespace

struct LocalConnection::PendingCall {
  uint8_t action = 0;
  int level = 0;  // requests of the peer being served when it was sent
  std::optional<Clock::time_point> deadline;
  std::optional<TDataBlock> reply;
};

std::shared_ptr<LocalConnection> LocalConnection::Make(
    MainLoop& loop, int fd, const InterpreterOptions& options, const LocalChannelSettings& settings,
    std::optional<std::chrono::milliseconds> call_deadline) {
  std::shared_ptr<LocalConnection> connection(
      new LocalConnection(loop, fd, options, settings, call_deadline));
  connection->Start();
  return connection;
}

LocalConnection::LocalConnection(MainLoop& loop, int fd, const InterpreterOptions& options,
                                 const LocalChannelSettings& settings,
                                 std::optional<std::chrono::milliseconds> call_deadline)
    : loop_(loop),
      fd_(fd),
      settings_(settings),
      call_deadline_(call_deadline),
      interpreter_(*this, options),
      thread_(std::this_thread::get_id()),
      peer_(PeerOf(fd)) {}

void LocalConnection::Start() {
  std::weak_ptr<LocalConnection> weak = weak_from_this();
  watch_ = loop_.Watch(fd_, MainLoop::kReadable, [weak](uint32_t events) {
    if (auto self = weak.lock()) self->OnEvents(events);
  });
}

LocalConnection::~LocalConnection() {
  on_closed_ = nullptr;
  Close();
  ::close(fd_);
}

void LocalConnection::CheckThread() const {
  if (std::this_thread::get_id() != thread_) {
    throw AutomationError(kHrWrongThread, "El objeto se usa desde un hilo que no es el suyo");
  }
}

void LocalConnection::Close() {
  if (!open_) return;
  open_ = false;
  std::shared_ptr<LocalConnection> keep = weak_from_this().lock();
  loop_.Unwatch(watch_);
  if (block_timer_) loop_.StopTimer(*block_timer_);
  if (answer_timer_) loop_.StopTimer(*answer_timer_);
  block_timer_.reset();
  answer_timer_.reset();
  ::shutdown(fd_, SHUT_RDWR);
  interpreter_.ConnectionLost();
  if (on_closed_) {
    std::function<void()> handler = std::move(on_closed_);
    on_closed_ = nullptr;
    handler();
  }
}

void LocalConnection::OnEvents(uint32_t events) {
  std::shared_ptr<LocalConnection> keep = shared_from_this();
  try {
    if (events & MainLoop::kWritable) Flush();
    if (!open_ || (events & MainLoop::kReadable) == 0) return;
    bool peer_open = ReadAvailable();
    DispatchBlocks();
    if (!peer_open) Close();
  } catch (const std::exception&) {
    // A bad block or a broken stream: this peer is out of step for good.
    Close();
  }
}

bool LocalConnection::ReadAvailable() {
  size_t taken = 0;
  while (open_ && taken < kReadPerEvent) {
    if (in_used_ == in_end_) in_used_ = in_end_ = 0;
    // The buffer grows only when what has arrived fills it.
    if (in_.size() - in_end_ < kReadChunk)
      in_.resize(std::max(in_.size() * 2, in_end_ + kReadChunk));
    size_t room = in_.size() - in_end_;
    ssize_t n = ::recv(fd_, in_.data() + in_end_, room, MSG_DONTWAIT);
    if (n > 0) {
      // The first byte of a block starts its deadline.
      if (in_end_ == in_used_) block_started_ = Clock::now();
      in_end_ += static_cast<size_t>(n);
      taken += static_cast<size_t>(n);
      // A read that did not fill the room found the socket empty: asking
      // again would only hear so.
      if (static_cast<size_t>(n) < room) break;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    throw ESocketConnectionError(kErrorReadingFromSocket);
  }
  return true;
}

std::optional<TDataBlock> LocalConnection::TakeBlock() {
  size_t have = in_end_ - in_used_;
  const uint8_t* at = in_.data() + in_used_;
  if (have < 4) return std::nullopt;
  CheckSignature(GetU32(at));
  if (have < kBlockHeaderSize) return std::nullopt;
  int32_t length = static_cast<int32_t>(GetU32(at + 4));
  if (length < 0 || static_cast<uint32_t>(length) > settings_.max_block_size) {
    throw EDataBlockError(kInvalidDataPacket);
  }
  size_t total = kBlockHeaderSize + static_cast<size_t>(length);
  if (have < total) return std::nullopt;
  TDataBlock block;
  block.LoadPacket(at, total, true);
  in_used_ += total;
  // What is left began to arrive with the last read.
  if (in_used_ < in_end_) block_started_ = Clock::now();
  if (in_used_ > kReadPerEvent && in_used_ * 2 > in_end_) {
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(in_used_),
              in_.begin() + static_cast<std::ptrdiff_t>(in_end_), in_.begin());
    in_end_ -= in_used_;
    in_used_ = 0;
  }
  // A large block's room goes once it has been read.
  if (in_used_ == in_end_ && in_.size() > 4 * kReadPerEvent) {
    std::vector<uint8_t>().swap(in_);
    in_used_ = in_end_ = 0;
  }
  return block;
}

void LocalConnection::DispatchBlocks() {
  while (open_) {
    std::optional<TDataBlock> block = TakeBlock();
    if (!block) break;
    if (block->IsReply()) {
      TakeReply(std::move(*block));
    } else {
      HandleRequest(*block);
    }
  }
  ArmBlockDeadline();
}

void LocalConnection::ArmBlockDeadline() {
  if (block_timer_) loop_.StopTimer(*block_timer_);
  block_timer_.reset();
  if (!open_ || in_used_ == in_end_) return;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(block_started_ +
                                                           settings_.block_deadline - Clock::now());
  std::weak_ptr<LocalConnection> weak = weak_from_this();
  block_timer_ = loop_.StartTimer(std::max(left, std::chrono::milliseconds(0)), [weak] {
    if (auto self = weak.lock()) {
      self->block_timer_.reset();
      self->Close();  // a block that does not come whole
    }
  });
}

void LocalConnection::HandleRequest(TDataBlock& block) {
  LocalCallerScope caller(peer_);
  ++serving_;
  Clock::time_point start = Clock::now();
  try {
    interpreter_.HandleBlock(block);
  } catch (const std::exception&) {
    --serving_;
    throw;
  }
  --serving_;
  // The peer waited for us meanwhile: that time is not owed by it.
  Clock::duration spent = Clock::now() - start;
  for (auto& call : calls_) {
    if (call->deadline && !call->reply) *call->deadline += spent;
  }
}

void LocalConnection::TakeReply(TDataBlock block) {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    PendingCall& call = **it;
    if (call.reply) continue;
    if (block.Action() != call.action && block.Action() != kActionError) break;
    call.reply = std::move(block);
    UpdateInterest();
    return;
  }
  // A reply nobody asked for, or one for another request: out of step.
  throw EDataBlockError(kInvalidDataPacket);
}

bool LocalConnection::MaySendCall() const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (!(*it)->reply) return serving_ > (*it)->level;
  }
  return true;
}

std::optional<TDataBlock> LocalConnection::SendRequest(TDataBlock& block, bool wait_for_result) {
  CheckThread();
  if (!open_) throw ESocketConnectionError("La conexión está cerrada");
  if (!wait_for_result) {
    Queue(block);
    return std::nullopt;
  }
  if (calls_.size() >= kMaxNestedCalls) {
    throw EInterpreterError("Demasiadas llamadas anidadas en la conexión");
  }
  std::shared_ptr<LocalConnection> keep = shared_from_this();
  if (!MaySendCall()) loop_.RunUntil([this] { return !open_ || MaySendCall(); });
  if (!open_) throw ESocketConnectionError("La conexión está cerrada");

  auto call = std::make_shared<PendingCall>();
  call->action = block.Action();
  call->level = serving_;
  if (call_deadline_) call->deadline = Clock::now() + *call_deadline_;
  calls_.push_back(call);
  struct Forget {
    LocalConnection& connection;
    const std::shared_ptr<PendingCall>& call;
    ~Forget() {
      auto& calls = connection.calls_;
      calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
      connection.UpdateInterest();
    }
  } forget{*this, call};
  Queue(block);
  UpdateInterest();

  auto answered = [this, &call] { return call->reply.has_value() || !open_; };
  while (!answered()) {
    if (!call->deadline) {
      loop_.RunUntil(answered);
      continue;
    }
    if (Clock::now() >= *call->deadline) break;
    loop_.RunUntil(answered, *call->deadline);
  }
  if (call->reply) return std::move(call->reply);
  if (!open_) throw ESocketConnectionError(kErrorReadingFromSocket);
  // A late reply would be taken for the answer to a later request.
  Close();
  throw EInterpreterError("Expected return value not received");
}

void LocalConnection::Queue(TDataBlock& block) {
  if (!open_) throw ESocketConnectionError("La conexión está cerrada");
  std::span<const uint8_t> bytes = block.GetStream();
  if (block.GetSize() > settings_.max_block_size) throw EDataBlockError(kInvalidDataPacket);
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  Flush();
}

void LocalConnection::Flush() {
  while (open_ && out_sent_ < out_.size()) {
    ssize_t n =
        ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close();
    return;
  }
  if (!open_) return;
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
    if (answer_timer_) loop_.StopTimer(*answer_timer_);
    answer_timer_.reset();
  } else if (!answer_timer_) {
    std::weak_ptr<LocalConnection> weak = weak_from_this();
    answer_timer_ = loop_.StartTimer(settings_.unread_answer_deadline, [weak] {
      if (auto self = weak.lock()) {
        self->answer_timer_.reset();
        self->Close();  // the peer does not take what it asked for
      }
    });
  }
  UpdateInterest();
}

void LocalConnection::UpdateInterest() {
  if (!open_) return;
  uint32_t events = 0;
  // While the peer leaves our answers unread we read no more of its
  // requests, unless we wait for its own answer.
  if (PendingOutput() == 0 || !calls_.empty()) events |= MainLoop::kReadable;
  if (PendingOutput() > 0) events |= MainLoop::kWritable;
  loop_.SetWatchEvents(watch_, events);
}

}  // namespace orvex
