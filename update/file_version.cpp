#include "update/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fs_access.h"

namespace orvex {
namespace {

// Bounds on what a file may make us read. Our note sits in the first page of
// every program, so most files are answered by the first read alone.
constexpr size_t kFirstRead = 4096;
constexpr uint32_t kMaxHeaders = 4096;
constexpr uint64_t kMaxNoteBlock = 64 * 1024;
constexpr uint32_t kPtNote = 4;
constexpr uint32_t kShtNote = 7;
constexpr size_t kDescriptorSize = 16;                     // four 32-bit numbers
constexpr uint64_t kMaxRead = uint64_t{kMaxHeaders} * 64;  // the largest table we read

// The bytes of one file, read on demand: the first page is kept, anything
// further is read with pread when asked for.
class FileBytes {
 public:
  // The bytes of a file held in memory (the fuzz target's input).
  explicit FileBytes(std::string_view memory)
      : fd_(-1), size_(memory.size()), head_(memory), whole_(true) {}

  FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {
    head_.resize(static_cast<size_t>(std::min<uint64_t>(size, kFirstRead)));
    ssize_t got = pread(fd, head_.data(), head_.size(), 0);
    head_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    // A first read shorter than asked is the whole file.
    if (head_.size() < kFirstRead) size_ = head_.size();
  }

  // `length` bytes at `offset`, or nullopt when they lie outside the file.
  std::optional<std::string_view> Range(uint64_t offset, uint64_t length) {
    if (offset > size_ || length > size_ - offset || length > kMaxRead) return std::nullopt;
    if (offset + length <= head_.size()) {
      return std::string_view(head_.data() + offset, static_cast<size_t>(length));
    }
    if (whole_) return std::nullopt;
    extra_.resize(static_cast<size_t>(length));
    ssize_t got = pread(fd_, extra_.data(), extra_.size(), static_cast<off_t>(offset));
    if (got < 0 || static_cast<uint64_t>(got) != length) return std::nullopt;
    return std::string_view(extra_.data(), extra_.size());
  }

 private:
  int fd_;
  uint64_t size_;
  std::string head_;
  std::string extra_;
  bool whole_ = false;  // head_ is the whole file
};

// Reads integers of the file's class and byte order.
struct ElfReader {
  bool is64 = true;
  bool little = true;

  uint64_t Get(std::string_view bytes, size_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      uint8_t byte = static_cast<uint8_t>(bytes[offset + (little ? width - 1 - i : i)]);
      value = (value << 8) | byte;
    }
    return value;
  }
  uint32_t U32(std::string_view b, size_t off) const {
    return static_cast<uint32_t>(Get(b, off, 4));
  }
  uint16_t U16(std::string_view b, size_t off) const {
    return static_cast<uint16_t>(Get(b, off, 2));
  }
  uint64_t Addr(std::string_view b, size_t off) const { return Get(b, off, is64 ? 8 : 4); }
};

// A block of note entries (a PT_NOTE segment or an SHT_NOTE section).
struct NoteBlock {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t align = 4;
};

uint64_t AlignUp(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

// The version of our note among the entries of `block`; empty when absent.
std::string FindVersion(std::string_view block, uint64_t align, const ElfReader& elf) {
  const std::string_view owner(kVersionNoteOwner, std::strlen(kVersionNoteOwner) + 1);
  uint64_t pos = 0;
  while (pos + 12 <= block.size()) {
    uint32_t name_size = elf.U32(block, pos);
    uint32_t desc_size = elf.U32(block, pos + 4);
    uint32_t type = elf.U32(block, pos + 8);
    uint64_t name_at = pos + 12;
    uint64_t desc_at = name_at + AlignUp(name_size, align);
    uint64_t next = desc_at + AlignUp(desc_size, align);
    if (desc_at > block.size() || desc_size > block.size() - desc_at) return "";
    if (type == kVersionNoteType && desc_size == kDescriptorSize &&
        block.substr(name_at, name_size) == owner) {
      std::string text;
      for (size_t i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(elf.U32(block, desc_at + 4 * i));
      }
      return text;
    }
    pos = next;
  }
  return "";
}

// The note blocks that the program headers (kind PT_NOTE) or, failing those,
// the section headers (kind SHT_NOTE) describe.
std::vector<NoteBlock> NoteBlocks(FileBytes& file, std::string_view header, const ElfReader& elf,
                                  bool sections) {
  // Offsets of the header fields for ELF32 / ELF64.
  const size_t table_at = sections ? (elf.is64 ? 0x28 : 0x20) : (elf.is64 ? 0x20 : 0x1C);
  const size_t entry_size_at = sections ? (elf.is64 ? 0x3A : 0x2E) : (elf.is64 ? 0x36 : 0x2A);
  const uint64_t table = elf.Addr(header, table_at);
  const uint32_t entry_size = elf.U16(header, entry_size_at);
  const uint32_t count = elf.U16(header, entry_size_at + 2);
  const size_t min_entry = sections ? (elf.is64 ? 64 : 40) : (elf.is64 ? 56 : 32);
  std::vector<NoteBlock> blocks;
  if (table == 0 || count == 0 || count > kMaxHeaders || entry_size < min_entry) return blocks;
  std::optional<std::string_view> bytes = file.Range(table, uint64_t{entry_size} * count);
  if (!bytes) return blocks;
  std::string_view all(*bytes);
  std::string copy(all);  // the next Range call may reuse the buffer
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view entry(copy.data() + size_t{i} * entry_size, entry_size);
    NoteBlock block;
    if (sections) {
      if (elf.U32(entry, 4) != kShtNote) continue;
      block.offset = elf.Addr(entry, elf.is64 ? 0x18 : 0x10);
      block.size = elf.Addr(entry, elf.is64 ? 0x20 : 0x14);
      block.align = elf.Addr(entry, elf.is64 ? 0x30 : 0x20);
    } else {
      if (elf.U32(entry, 0) != kPtNote) continue;
      block.offset = elf.Addr(entry, elf.is64 ? 0x08 : 0x04);
      block.size = elf.Addr(entry, elf.is64 ? 0x20 : 0x10);
      block.align = elf.Addr(entry, elf.is64 ? 0x30 : 0x1C);
    }
    block.align = block.align == 8 ? 8 : 4;  // notes are padded to 4, or to 8 in 8-aligned blocks
    if (block.size > 0 && block.size <= kMaxNoteBlock) blocks.push_back(block);
  }
  return blocks;
}

std::string VersionFromBlocks(FileBytes& file, const std::vector<NoteBlock>& blocks,
                              const ElfReader& elf) {
  for (const NoteBlock& block : blocks) {
    std::optional<std::string_view> bytes = file.Range(block.offset, block.size);
    if (!bytes) continue;
    std::string version = FindVersion(*bytes, block.align, elf);
    if (!version.empty()) return version;
  }
  return "";
}

}  // namespace

namespace {

std::string VersionOf(FileBytes& file) {
  std::optional<std::string_view> ident = file.Range(0, 64);
  if (!ident || ident->substr(0, 4) !=
                    "\x7f"
                    "ELF")
    return "";
  ElfReader elf;
  const uint8_t elf_class = static_cast<uint8_t>((*ident)[4]);
  const uint8_t data = static_cast<uint8_t>((*ident)[5]);
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return "";
  elf.is64 = elf_class == 2;
  elf.little = data == 1;
  std::string header(*ident);
  std::string version = VersionFromBlocks(file, NoteBlocks(file, header, elf, false), elf);
  if (version.empty()) version = VersionFromBlocks(file, NoteBlocks(file, header, elf, true), elf);
  return version;
}

}  // namespace

std::string ReadFileVersionFd(int fd) {
  // No fstat: what lies past the first page is read with pread and must come
  // back whole, so the file's length bounds every read all the same; a
  // folder or a pipe fails its pread and reads as no version.
  FileBytes file(fd, UINT64_MAX);
  return VersionOf(file);
}

std::string ReadFileVersionBytes(std::string_view bytes) {
  FileBytes file(bytes);
  return VersionOf(file);
}

std::string ReadFileVersion(const std::filesystem::path& file) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return "";
  return ReadFileVersionFd(fd.get());
}

}  // namespace orvex
