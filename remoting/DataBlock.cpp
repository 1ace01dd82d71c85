#include "remoting/DataBlock.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvex {

void PutU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void CheckSignature(uint32_t signature) {
  uint32_t kind = signature & kSignatureMask;
  if (kind != kRequestSignature && kind != kReplySignature) throw EDataBlockError(kInvalidDataPacket);
}

TDataBlock::TDataBlock() : buffer_(kBlockHeaderSize, 0) {}

TDataBlock::TDataBlock(uint32_t signature) : TDataBlock() { SetSignature(signature); }

void TDataBlock::StoreLength() {
  // A payload never exceeds the block bound, far below 2 GiB.
  PutU32(buffer_.data() + 4, static_cast<uint32_t>(GetSize()));
}

const uint8_t* TDataBlock::GetMemory() {
  StoreLength();
  return buffer_.data();
}

std::span<const uint8_t> TDataBlock::GetStream() {
  StoreLength();
  return std::span<const uint8_t>(buffer_.data(), buffer_.size());
}

void TDataBlock::SetSize(size_t payload_size) {
  buffer_.resize(payload_size + kBlockHeaderSize);
  read_pos_ = std::min(read_pos_, buffer_.size());
  write_pos_ = std::min(write_pos_, buffer_.size());
}

uint32_t TDataBlock::GetSignature() const { return GetU32(buffer_.data()); }

void TDataBlock::SetSignature(uint32_t signature) { PutU32(buffer_.data(), signature); }

void TDataBlock::Clear() {
  buffer_.resize(kBlockHeaderSize);
  read_pos_ = kBlockHeaderSize;
  write_pos_ = kBlockHeaderSize;
  decode_charge_ = 0;
}

size_t TDataBlock::Write(const void* buffer, size_t count) {
  if (write_pos_ + count > buffer_.size()) buffer_.resize(write_pos_ + count);
  if (count != 0) std::memcpy(buffer_.data() + write_pos_, buffer, count);
  write_pos_ += count;
  return count;
}

size_t TDataBlock::Read(void* buffer, size_t count) {
  size_t n = std::min(count, Remaining());
  if (n != 0) std::memcpy(buffer, buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

void TDataBlock::ReadExact(void* buffer, size_t count) {
  if (count > Remaining()) throw EDataBlockError(kInvalidDataPacket);
  Read(buffer, count);
}

std::vector<uint8_t> TDataBlock::DetachStream() {
  StoreLength();
  std::vector<uint8_t> out;
  out.swap(buffer_);
  buffer_.assign(out.begin(), out.begin() + 4);
  buffer_.resize(kBlockHeaderSize, 0);
  read_pos_ = write_pos_ = kBlockHeaderSize;
  return out;
}

int32_t TDataBlock::LoadPacket(const uint8_t* buffer, size_t count, bool check_length) {
  if (count < kBlockHeaderSize) throw EDataBlockError(kInvalidDataPacket);
  uint32_t signature = GetU32(buffer);
  CheckSignature(signature);
  int32_t length = static_cast<int32_t>(GetU32(buffer + 4));
  if (length < 0) throw EDataBlockError(kInvalidDataPacket);
  if (check_length && count != static_cast<size_t>(length) + kBlockHeaderSize) {
    throw EDataBlockError(kInvalidDataPacket);
  }
  size_t payload = check_length ? static_cast<size_t>(length) : count - kBlockHeaderSize;
  buffer_.assign(buffer, buffer + kBlockHeaderSize + payload);
  read_pos_ = write_pos_ = kBlockHeaderSize;
  decode_charge_ = 0;
  return length;
}

}  // namespace orvex
