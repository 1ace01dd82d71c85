// Small PE files with a resource section, written in the tests so that no
// library from elsewhere is needed: a DOS header, a PE32 header, one section
// ".rsrc" holding the resource tree and the resources' bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pe_resources.h"

namespace orvex::test {

struct PeResource {
  uint16_t type = 0;
  ResourceId id;
  std::string data;
};

// A written file and where its parts lie, for tests that break them.
struct PeImage {
  std::string bytes;
  size_t pe_header = 0;                  // offset of "PE\0\0"
  size_t optional = 0;                   // offset of the optional header
  size_t section_table = 0;              // offset of the first section header
  size_t rsrc_raw = 0;                   // file offset of the resource section
  uint32_t rsrc_rva = 0;                 // its RVA
  std::vector<size_t> type_directories;  // offsets in the section, in type order
  std::vector<size_t> data_entries;      // offsets in the section, one per resource
};

// The resources in the order given; types are sorted by number, names come
// before numbers inside a type, each resource has one language.
PeImage BuildPe(const std::vector<PeResource>& resources);
// Writes BuildPe(resources).bytes to `file`.
void WritePe(const std::filesystem::path& file, const std::vector<PeResource>& resources);

// A string block: up to 16 texts (UTF-8), the missing ones empty.
std::string StringBlock(const std::vector<std::string>& texts);

// A bitmap resource (BITMAPINFOHEADER, uncompressed). `pixels` holds
// width * |height| values from the top row down: colour indices when
// `palette` (0xRRGGBB values) is not empty, else 0xRRGGBB colours. A
// negative height stores the rows top-down.
std::string Dib(int32_t width, int32_t height, uint16_t bits, const std::vector<uint32_t>& palette,
                const std::vector<uint32_t>& pixels);

void PutU16(std::string& bytes, size_t at, uint16_t value);
void PutU32(std::string& bytes, size_t at, uint32_t value);

}  // namespace orvex::test
