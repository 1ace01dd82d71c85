#include "tests/support/version_file.h"

#include <cstdio>
#include <cstring>

#include "tests/support/temp_root.h"

namespace orvex::test {
namespace {

void Put(std::string& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string VersionedElf(const std::string& version) {
  unsigned numbers[4] = {0, 0, 0, 0};
  std::sscanf(version.c_str(), "%u.%u.%u.%u", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
  constexpr size_t kHeader = 64, kProgramHeader = 56, kNote = 12 + 8 + 16;
  std::string bytes(kHeader + kProgramHeader + kNote, '\0');
  std::memcpy(bytes.data(),
              "\x7f"
              "ELF",
              4);
  bytes[4] = 2;             // 64-bit
  bytes[5] = 1;             // little-endian
  bytes[6] = 1;             // version
  Put(bytes, 0x10, 2, 2);   // executable
  Put(bytes, 0x12, 62, 2);  // x86-64
  Put(bytes, 0x14, 1, 4);
  Put(bytes, 0x20, kHeader, 8);  // program headers
  Put(bytes, 0x34, kHeader, 2);
  Put(bytes, 0x36, kProgramHeader, 2);
  Put(bytes, 0x38, 1, 2);
  Put(bytes, 0x3A, 64, 2);
  const size_t ph = kHeader;
  Put(bytes, ph + 0x00, 4, 4);  // PT_NOTE
  Put(bytes, ph + 0x08, kHeader + kProgramHeader, 8);
  Put(bytes, ph + 0x20, kNote, 8);
  Put(bytes, ph + 0x28, kNote, 8);
  Put(bytes, ph + 0x30, 4, 8);
  const size_t note = kHeader + kProgramHeader;
  Put(bytes, note + 0, 6, 4);
  Put(bytes, note + 4, 16, 4);
  Put(bytes, note + 8, 1, 4);
  std::memcpy(bytes.data() + note + 12, "Orvex", 6);
  for (size_t i = 0; i < 4; ++i) Put(bytes, note + 20 + 4 * i, numbers[i], 4);
  return bytes;
}

void WriteVersionedFile(const std::filesystem::path& file, const std::string& version) {
  WriteFile(file, VersionedElf(version));
}

}  // namespace orvex::test
