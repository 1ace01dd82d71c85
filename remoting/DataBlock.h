// TDataBlock: one framed block of the socket message protocol. A block is a
// single contiguous buffer whose first 8 bytes are the header:
//
//   offset 0  4 bytes LE  signature: bits 8-15 0xDA (request) or 0xDB (reply),
//                         bits 0-7 the action, bits 16-31 sent as 0, ignored
//   offset 4  4 bytes LE  payload length (signed), the header excluded
//   offset 8  ...         the payload: a sequence of encoded values
//
// The block keeps independent read and write cursors into the payload, both
// starting at offset 8. The length field is only brought up to date when the
// memory or the stream of the block is asked for, that is just before it is
// sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex {

// A block that fails a check of its header or of a length inside it.
class EDataBlockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidDataPacket = "Invalid data packet";

// Signature bits and actions.
constexpr uint32_t kRequestSignature = 0xDA00;
constexpr uint32_t kReplySignature = 0xDB00;
constexpr uint32_t kSignatureMask = 0xFF00;
constexpr uint32_t kActionMask = 0x00FF;

constexpr uint8_t kActionError = 0x01;
constexpr uint8_t kActionInvoke = 0x02;
constexpr uint8_t kActionGetIDsOfNames = 0x03;
constexpr uint8_t kActionCreateObject = 0x04;
constexpr uint8_t kActionFreeObject = 0x05;
constexpr uint8_t kActionGetServerList = 0x10;
constexpr uint8_t kActionGetAppServers = 0x12;

constexpr size_t kBlockHeaderSize = 8;

// Throws EDataBlockError "Invalid data packet" unless the signature's second
// byte is 0xDA or 0xDB.
void CheckSignature(uint32_t signature);
// True when (signature & 0xDB00) == 0xDB00.
inline bool IsReplySignature(uint32_t signature) {
  return (signature & kReplySignature) == kReplySignature;
}

// The operations every block offers, in the order the protocol lists them.
class IDataBlockIntf {
 public:
  virtual ~IDataBlockIntf() = default;
  virtual size_t HeaderSize() const = 0;
  // Stores the payload length into the header and returns the whole buffer.
  virtual const uint8_t* GetMemory() = 0;
  virtual size_t GetSize() const = 0;
  virtual void SetSize(size_t payload_size) = 0;
  // Stores the payload length and returns the whole buffer, header included.
  virtual std::span<const uint8_t> GetStream() = 0;
  virtual uint32_t GetSignature() const = 0;
  virtual void SetSignature(uint32_t signature) = 0;
  virtual void Clear() = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Hands the buffer over to the caller; the block is left cleared.
  virtual std::vector<uint8_t> DetachStream() = 0;
  virtual int32_t LoadPacket(const uint8_t* buffer, size_t count, bool check_length) = 0;
};

class TDataBlock : public IDataBlockIntf {
 public:
  TDataBlock();
  // An empty block with `signature`.
  explicit TDataBlock(uint32_t signature);

  size_t HeaderSize() const override { return kBlockHeaderSize; }
  const uint8_t* GetMemory() override;
  size_t GetSize() const override { return buffer_.size() - kBlockHeaderSize; }
  // The buffer becomes payload_size + 8 bytes; cursors past the end move back.
  void SetSize(size_t payload_size) override;
  std::span<const uint8_t> GetStream() override;
  uint32_t GetSignature() const override;
  void SetSignature(uint32_t signature) override;
  // Buffer of 8 bytes (the signature is kept), both cursors at 8.
  void Clear() override;
  // Writes at the write cursor, growing the buffer; returns `count`.
  size_t Write(const void* buffer, size_t count) override;
  // Reads up to `count` bytes at the read cursor; returns how many were read.
  size_t Read(void* buffer, size_t count) override;
  std::vector<uint8_t> DetachStream() override;
  // Fills the block from a raw packet. Throws "Invalid data packet" for a
  // packet shorter than 8 bytes, a bad signature, a negative length, or
  // (with `check_length`) a count other than the header's length + 8.
  // Returns the header's length field.
  int32_t LoadPacket(const uint8_t* buffer, size_t count, bool check_length) override;

  // Reads exactly `count` bytes or throws "Invalid data packet" without
  // moving the cursor.
  void ReadExact(void* buffer, size_t count);
  // Payload bytes not yet read.
  size_t Remaining() const { return buffer_.size() - read_pos_; }
  uint8_t Action() const { return static_cast<uint8_t>(GetSignature() & kActionMask); }
  bool IsReply() const { return IsReplySignature(GetSignature()); }
  // Makes room for `count` more bytes without writing them.
  void Reserve(size_t count) { buffer_.reserve(write_pos_ + count); }
  // Memory the values read from this block have taken so far (the value
  // decoder's account, so that its bound holds for the block as a whole).
  size_t& DecodeCharge() { return decode_charge_; }

 private:
  void StoreLength();

  std::vector<uint8_t> buffer_;
  size_t read_pos_ = kBlockHeaderSize;
  size_t write_pos_ = kBlockHeaderSize;
  size_t decode_charge_ = 0;
};

// Little-endian helpers for the fixed-size fields of the protocol.
void PutU32(uint8_t* out, uint32_t value);
uint32_t GetU32(const uint8_t* in);

}  // namespace orvex
