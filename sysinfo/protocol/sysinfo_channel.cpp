#include "sysinfo/protocol/sysinfo_channel.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <memory>

#include "sysinfo/protocol/sysinfo_message.h"

namespace orvex {

namespace {

constexpr size_t kMinBody = kNonceSize + kTagSize;
constexpr size_t kMaxBody = kMinBody + kMaxMessageSize;
// A frame's body is read in pieces of at most this size (on the stack of the
// receiving thread), so memory follows the bytes that really arrive.
constexpr size_t kReadChunk = 16u << 10;

const char kNotAuthentic[] = "Trama no auténtica: se cierra la conexión.";
const char kBudgetSpent[] =
    "Se alcanzó el límite de memoria de las peticiones en curso: se cierra la conexión.";

// What one frame has taken from a budget, given back when it goes.
class BudgetHold {
 public:
  explicit BudgetHold(ByteBudget* budget) : budget_(budget) {}
  ~BudgetHold() {
    if (budget_ != nullptr) budget_->Give(taken_);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  bool Take(size_t bytes) {
    if (budget_ == nullptr) return true;
    if (!budget_->Take(bytes)) return false;
    taken_ += bytes;
    return true;
  }

 private:
  ByteBudget* budget_;
  size_t taken_ = 0;
};

// AES-128-GCM, looked up once: every connection seals and opens frames on a
// thread of its own, and a lookup per frame would cost more than the cipher.
const EVP_CIPHER* Aes128Gcm() {
  static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_128_gcm();
}

// Nonces come straight from the kernel: a user-space generator would be set
// up again on every connection's new thread.
void RandomNonce(FrameNonce& nonce) {
  size_t got = 0;
  while (got < nonce.size()) {
    ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ChannelError("No fue posible generar un valor aleatorio.");
    got += static_cast<size_t>(n);
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::array<unsigned char, 13> Aad(Direction direction, uint64_t sequence) {
  std::array<unsigned char, 13> aad{'O', 'V', 'S', 'I', static_cast<unsigned char>(direction)};
  for (int i = 0; i < 8; ++i) aad[5 + i] = static_cast<unsigned char>(sequence >> (8 * i));
  return aad;
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

unsigned char* Bytes(std::string& s, size_t at) {
  return reinterpret_cast<unsigned char*>(s.data()) + at;
}
const unsigned char* Bytes(std::string_view s, size_t at) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

}  // namespace

bool ByteBudget::Take(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::string SealFrame(const CipherKey& key, Direction direction, uint64_t sequence,
                      const FrameNonce& nonce, std::string_view message) {
  if (message.size() > kMaxMessageSize) throw ChannelError("Mensaje demasiado grande.");
  std::string frame;
  frame.reserve(kFrameHeaderSize + kMinBody + message.size());
  PutU32(frame, static_cast<uint32_t>(kMinBody + message.size()));
  frame.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  size_t cipher_at = frame.size();
  frame.resize(cipher_at + message.size() + kTagSize);

  Ctx ctx(EVP_CIPHER_CTX_new());
  auto aad = Aad(direction, sequence);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), Aes128Gcm(), nullptr, key.data(),
                                      nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), aad.size()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), Bytes(frame, cipher_at), &len, Bytes(message, 0),
                              static_cast<int>(message.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), Bytes(frame, cipher_at + len), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                Bytes(frame, cipher_at + message.size())) == 1;
  if (!ok) throw ChannelError("No fue posible cifrar el mensaje.");
  return frame;
}

std::string SealFrame(const CipherKey& key, Direction direction, uint64_t sequence,
                      std::string_view message) {
  FrameNonce nonce;
  RandomNonce(nonce);
  return SealFrame(key, direction, sequence, nonce, message);
}

std::string OpenFrame(const CipherKey& key, Direction direction, uint64_t sequence,
                      std::string_view body) {
  if (body.size() < kMinBody || body.size() > kMaxBody) {
    throw ChannelError("Trama de tamaño no válido: se cierra la conexión.");
  }
  size_t cipher_size = body.size() - kMinBody;
  std::string message(cipher_size, '\0');
  std::array<unsigned char, kTagSize> tag;
  std::copy_n(Bytes(body, kNonceSize + cipher_size), kTagSize, tag.begin());

  Ctx ctx(EVP_CIPHER_CTX_new());
  auto aad = Aad(direction, sequence);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), Aes128Gcm(), nullptr, key.data(),
                                      Bytes(body, 0)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), aad.size()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(message, 0), &len, Bytes(body, kNonceSize),
                              static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(message, len), &len) == 1;
  if (!ok) throw ChannelError(kNotAuthentic);
  return message;
}

Channel::Channel(int fd, const CipherKey& key, Direction sending,
                 std::chrono::milliseconds timeout)
    : fd_(fd),
      key_(key),
      sending_(sending),
      receiving_(sending == Direction::kToServer ? Direction::kToClient : Direction::kToServer),
      timeout_(timeout) {}

void Channel::Send(std::string_view message) {
  std::string frame = SealFrame(key_, sending_, sent_, message);
  WriteAll(fd_, frame, Clock::now() + timeout_);
  ++sent_;
}

bool Channel::Receive(std::string& message) {
  return Receive(message, {kMaxMessageSize, Clock::now() + timeout_, nullptr});
}

bool Channel::Receive(std::string& message, const ReceiveLimits& limits) {
  char header[kFrameHeaderSize];
  if (!ReadExact(fd_, header, sizeof header, limits.deadline)) return false;
  uint32_t size = GetU32(header);
  if (size < kMinBody || size > kMinBody + std::min(limits.max_message, kMaxMessageSize)) {
    throw ChannelError("Trama de tamaño no válido: se cierra la conexión.");
  }
  // The body grows by what each read brings, and each piece is taken from
  // the budget before it is kept.
  BudgetHold hold(limits.budget);
  std::string body;
  char chunk[kReadChunk];
  while (body.size() < size) {
    size_t got = ReadSome(fd_, chunk, std::min<size_t>(size - body.size(), sizeof chunk),
                          limits.deadline);
    if (got == 0) throw ChannelError("La conexión se cerró antes de completar el mensaje.");
    if (!hold.Take(got)) throw ChannelError(kBudgetSpent);
    body.append(chunk, got);
  }
  message = OpenFrame(key_, receiving_, received_, body);
  ++received_;
  return true;
}

}  // namespace orvex
