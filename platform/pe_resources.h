// The resources of a Windows library file (PE/COFF image), read as data only:
// the file is never mapped or run, only its bytes are looked at.
//
// A resource is found in the file's resource directory (the data directory
// entry 2 of the optional header, an RVA that the section table turns into a
// file offset) by type, then by name or number, then in its first language.
// The directory is a tree of exactly three levels; a branch that points back
// at a directory of its own path is refused as a loop.
//
// Every offset, count and size the file states is checked against the bytes
// that are really there before it is used, and nothing is allocated on the
// file's word alone. Bad input raises PeResourceError with a Spanish reason;
// a resource that simply is not there is an empty optional. A parsed file is
// a value: reading it from several threads at once is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Resource types (the numbers of the format).
inline constexpr uint16_t kRtBitmap = 2;
inline constexpr uint16_t kRtIcon = 3;
inline constexpr uint16_t kRtString = 6;
inline constexpr uint16_t kRtGroupIcon = 14;

// A malformed file, or a file that cannot be read. what() is
// "Biblioteca de recursos <source>: <reason>".
class PeResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a resource is named in the directory: a number or a text. Texts are
// compared without regard to case (ASCII and Latin-1 letters).
struct ResourceId {
  static ResourceId Number(uint16_t number) { return ResourceId{number, {}, false}; }
  static ResourceId Name(std::string utf8) { return ResourceId{0, std::move(utf8), true}; }

  uint16_t number = 0;
  std::string name;  // UTF-8
  bool is_name = false;
};

class PeResourceFile {
 public:
  // Resource libraries are small; a larger file is refused before reading.
  static constexpr size_t kMaxFileSize = 64u << 20;

  // Parses the headers and the section table of `bytes`, a whole PE file.
  // `source` names the file in errors. A file without a resource directory
  // parses and finds nothing.
  static PeResourceFile Parse(std::string bytes, std::string source);
  // Reads and parses `file` (a regular file, not a link, at most
  // kMaxFileSize bytes).
  static PeResourceFile Load(const std::filesystem::path& file);

  // The bytes of resource `id` of `type` in its first language, or nullopt
  // when the file has none. The view lives as long as this object.
  std::optional<std::string_view> Find(uint16_t type, const ResourceId& id) const;

  // String resource `number` (block number / 16 + 1, entry number % 16) in
  // UTF-8; nullopt when its block is missing, empty when the entry is.
  std::optional<std::string> FindString(uint16_t number) const;

  const std::string& Source() const { return source_; }

 private:
  struct Section {
    uint32_t virtual_address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
  };
  struct Entry;

  [[noreturn]] void Fail(const std::string& reason) const;
  std::string_view MapRva(uint32_t rva, uint32_t size, const char* what) const;
  std::string_view Directory(uint32_t offset) const;
  std::optional<Entry> Lookup(uint32_t directory, const ResourceId* id) const;
  std::string EntryName(uint32_t offset) const;
  std::string_view Resources() const {
    return std::string_view(bytes_).substr(resources_offset_, resources_size_);
  }

  std::string source_;
  std::string bytes_;
  std::vector<Section> sections_;
  // The resource directory's place in bytes_ (size 0 when none). Offsets,
  // not a view, so that copies of the object stay sound.
  size_t resources_offset_ = 0;
  size_t resources_size_ = 0;
};

// An image of our own: width x height pixels, rows from the top, four bytes
// per pixel in the order red, green, blue, alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  bool Empty() const { return width == 0 || height == 0; }
  uint8_t* Pixel(uint32_t x, uint32_t y) { return &rgba[(size_t(y) * width + x) * 4]; }
  const uint8_t* Pixel(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// The largest bitmap DecodeDib accepts, in pixels (and per side).
inline constexpr uint64_t kMaxDibPixels = 16u << 20;
inline constexpr uint32_t kMaxDibSide = 32768;

// Decodes a device-independent bitmap as a bitmap resource holds it (a
// BITMAPINFOHEADER or a later header of that family, then the colour table,
// then the rows; no file header): uncompressed 1, 4 and 8 bits with a
// colour table, 24 and 32 bits, bottom-up or top-down. Every pixel comes out
// opaque. Throws PeResourceError naming `source` for anything else and for
// bitmaps larger than the bounds above or than their bytes.
RgbaImage DecodeDib(std::string_view dib, const std::string& source);

}  // namespace orvex
