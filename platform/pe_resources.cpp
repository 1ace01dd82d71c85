#include "platform/pe_resources.h"

#include "platform/text.h"
#include "platform/trusted_file.h"

namespace orvex {

namespace {

// The layout of the headers, from the public PE/COFF format description.
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kNewHeaderPointer = 0x3C;  // e_lfanew: where "PE\0\0" starts
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
// Offsets in the optional header of NumberOfRvaAndSizes and of the data
// directories, for PE32 and PE32+.
constexpr size_t kRvaCountPe32 = 92;
constexpr size_t kDirectoriesPe32 = 96;
constexpr size_t kRvaCountPe32Plus = 108;
constexpr size_t kDirectoriesPe32Plus = 112;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr size_t kDataDirectorySize = 8;

// The resource tree: a table of 16 bytes, then entries of 8 bytes; names
// first, numbers after. The high bit of an entry's first word marks a name
// (the rest is the offset of a counted UTF-16 text), of its second word a
// subdirectory (else the offset of a 16-byte data entry). Offsets count from
// the start of the resource directory.
constexpr size_t kDirectoryTableSize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr int kStringsPerBlock = 16;

// BITMAPINFOHEADER fields used.
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kMaxInfoHeaderSize = 1024;
constexpr uint32_t kCompressionRgb = 0;
constexpr uint32_t kCompressionBitfields = 3;

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t U32(std::string_view b, size_t at) {
  return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16;
}

// True when [offset, offset + size) lies inside `total` bytes.
bool Fits(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

std::string Error(const std::string& source, const std::string& reason) {
  return "Biblioteca de recursos " + source + ": " + reason;
}

}  // namespace

struct PeResourceFile::Entry {
  bool is_directory = false;
  uint32_t offset = 0;  // of the subdirectory or the data entry
};

void PeResourceFile::Fail(const std::string& reason) const {
  throw PeResourceError(Error(source_, reason));
}

PeResourceFile PeResourceFile::Parse(std::string bytes, std::string source) {
  PeResourceFile file;
  file.source_ = std::move(source);
  file.bytes_ = std::move(bytes);
  std::string_view b = file.bytes_;
  if (b.size() < kDosHeaderSize || b[0] != 'M' || b[1] != 'Z')
    file.Fail("no es una biblioteca de Windows (falta la cabecera MZ)");
  uint32_t pe = U32(b, kNewHeaderPointer);
  if (!Fits(pe, 4 + kCoffHeaderSize, b.size()) || b.substr(pe, 4) != std::string_view("PE\0\0", 4))
    file.Fail("falta la cabecera PE");
  size_t coff = pe + 4;
  uint16_t section_count = U16(b, coff + 2);
  uint16_t optional_size = U16(b, coff + 16);
  size_t optional = coff + kCoffHeaderSize;
  if (!Fits(optional, optional_size, b.size())) file.Fail("la cabecera opcional está cortada");
  size_t table = optional + optional_size;
  if (!Fits(table, uint64_t(section_count) * kSectionHeaderSize, b.size()))
    file.Fail("la tabla de secciones está cortada");
  for (size_t i = 0; i < section_count; ++i) {
    size_t at = table + i * kSectionHeaderSize;
    Section s{U32(b, at + 12), U32(b, at + 16), U32(b, at + 20)};
    if (s.raw_size > 0 && !Fits(s.raw_offset, s.raw_size, b.size()))
      file.Fail("la sección " + std::to_string(i + 1) + " queda fuera del archivo");
    file.sections_.push_back(s);
  }
  if (optional_size < 2) file.Fail("la cabecera opcional está cortada");
  uint16_t magic = U16(b, optional);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) file.Fail("cabecera opcional desconocida");
  size_t count_at = magic == kMagicPe32 ? kRvaCountPe32 : kRvaCountPe32Plus;
  size_t dirs_at = magic == kMagicPe32 ? kDirectoriesPe32 : kDirectoriesPe32Plus;
  if (optional_size < count_at + 4) return file;  // no data directories at all
  uint32_t dir_count = U32(b, optional + count_at);
  size_t resource_entry = dirs_at + kResourceDirectoryIndex * kDataDirectorySize;
  if (dir_count <= kResourceDirectoryIndex) return file;
  if (optional_size < resource_entry + kDataDirectorySize)
    file.Fail("la cabecera opcional está cortada");
  uint32_t rva = U32(b, optional + resource_entry);
  uint32_t size = U32(b, optional + resource_entry + 4);
  if (rva == 0 || size == 0) return file;
  if (size < kDirectoryTableSize) file.Fail("el directorio de recursos está cortado");
  std::string_view resources = file.MapRva(rva, size, "el directorio de recursos");
  file.resources_offset_ = static_cast<size_t>(resources.data() - file.bytes_.data());
  file.resources_size_ = resources.size();
  return file;
}

PeResourceFile PeResourceFile::Load(const std::filesystem::path& file) {
  TrustedFileText read = ReadTrustedFile(file, TrustRule{}, kMaxFileSize);
  if (!read.ok()) throw PeResourceError(Error(file.string(), read.why));
  return Parse(std::move(read.text), file.string());
}

std::string_view PeResourceFile::MapRva(uint32_t rva, uint32_t size, const char* what) const {
  for (const Section& s : sections_) {
    if (rva < s.virtual_address) continue;
    uint64_t inside = uint64_t(rva) - s.virtual_address;
    if (inside >= s.raw_size) continue;
    if (!Fits(inside, size, s.raw_size)) Fail(std::string(what) + " sale de su sección");
    return std::string_view(bytes_).substr(s.raw_offset + inside, size);
  }
  Fail(std::string(what) + " no está en ninguna sección del archivo");
}

std::string_view PeResourceFile::Directory(uint32_t offset) const {
  if (!Fits(offset, kDirectoryTableSize, resources_size_))
    Fail("un directorio de recursos queda fuera del directorio");
  uint64_t entries = uint64_t(U16(Resources(), offset + 12)) + U16(Resources(), offset + 14);
  uint64_t size = kDirectoryTableSize + entries * kDirectoryEntrySize;
  if (!Fits(offset, size, resources_size_))
    Fail("las entradas de un directorio de recursos están cortadas");
  return Resources().substr(offset, size);
}

std::string PeResourceFile::EntryName(uint32_t offset) const {
  if (!Fits(offset, 2, resources_size_)) Fail("un nombre de recurso queda fuera del directorio");
  uint16_t length = U16(Resources(), offset);
  if (!Fits(offset + 2, uint64_t(length) * 2, resources_size_))
    Fail("un nombre de recurso está cortado");
  std::u16string name(length, u'\0');
  for (size_t i = 0; i < length; ++i) name[i] = U16(Resources(), offset + 2 + i * 2);
  return Utf16ToUtf8(name);
}

// The entry of `id` in the directory at `directory`, or its first entry when
// `id` is null; nullopt when there is none.
std::optional<PeResourceFile::Entry> PeResourceFile::Lookup(uint32_t directory,
                                                            const ResourceId* id) const {
  std::string_view table = Directory(directory);
  uint16_t names = U16(table, 12);
  size_t count = (table.size() - kDirectoryTableSize) / kDirectoryEntrySize;
  for (size_t i = 0; i < count; ++i) {
    size_t at = kDirectoryTableSize + i * kDirectoryEntrySize;
    uint32_t name_word = U32(table, at);
    uint32_t target = U32(table, at + 4);
    Entry entry{(target & kHighBit) != 0, target & ~kHighBit};
    if (id == nullptr) return entry;
    bool named = (name_word & kHighBit) != 0;
    if (named != (i < names)) Fail("un directorio de recursos mezcla nombres y números");
    if (named != id->is_name) continue;
    if (named ? EqualsNoCase(EntryName(name_word & ~kHighBit), id->name) : name_word == id->number)
      return entry;
  }
  return std::nullopt;
}

std::optional<std::string_view> PeResourceFile::Find(uint16_t type, const ResourceId& id) const {
  if (resources_size_ == 0) return std::nullopt;
  ResourceId type_id = ResourceId::Number(type);
  std::optional<Entry> by_type = Lookup(0, &type_id);
  if (!by_type) return std::nullopt;
  if (!by_type->is_directory) Fail("un tipo de recurso no lleva a un directorio");
  if (by_type->offset == 0) Fail("el directorio de recursos vuelve sobre sí mismo");
  std::optional<Entry> by_name = Lookup(by_type->offset, &id);
  if (!by_name) return std::nullopt;
  if (!by_name->is_directory) Fail("un recurso no lleva a un directorio de idiomas");
  if (by_name->offset == 0 || by_name->offset == by_type->offset)
    Fail("el directorio de recursos vuelve sobre sí mismo");
  std::optional<Entry> language = Lookup(by_name->offset, nullptr);
  if (!language) return std::nullopt;
  if (language->is_directory) Fail("el directorio de recursos tiene más de tres niveles");
  if (!Fits(language->offset, kDataEntrySize, resources_size_))
    Fail("una entrada de datos queda fuera del directorio");
  uint32_t rva = U32(Resources(), language->offset);
  uint32_t size = U32(Resources(), language->offset + 4);
  return MapRva(rva, size, "un recurso");
}

std::optional<std::string> PeResourceFile::FindString(uint16_t number) const {
  uint16_t block_id = static_cast<uint16_t>(number / kStringsPerBlock + 1);
  std::optional<std::string_view> block = Find(kRtString, ResourceId::Number(block_id));
  if (!block) return std::nullopt;
  size_t at = 0;
  for (int i = 0;; ++i) {
    if (!Fits(at, 2, block->size())) Fail("un bloque de textos está cortado");
    uint16_t length = U16(*block, at);
    if (!Fits(at + 2, uint64_t(length) * 2, block->size()))
      Fail("un bloque de textos está cortado");
    if (i == number % kStringsPerBlock) {
      std::u16string text(length, u'\0');
      for (size_t c = 0; c < length; ++c) text[c] = U16(*block, at + 2 + c * 2);
      return Utf16ToUtf8(text);
    }
    at += 2 + size_t(length) * 2;
  }
}

namespace {

struct DibHeader {
  uint32_t header_size = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bits = 0;
  uint32_t compression = 0;
  uint32_t colours_used = 0;
};

uint8_t SampleAt(std::string_view row, uint32_t x, uint16_t bits) {
  uint64_t bit = uint64_t(x) * bits;
  uint8_t byte = static_cast<uint8_t>(row[bit / 8]);
  unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
  return static_cast<uint8_t>((byte >> shift) & ((1u << bits) - 1));
}

}  // namespace

RgbaImage DecodeDib(std::string_view dib, const std::string& source) {
  auto fail = [&](const std::string& reason) -> void {
    throw PeResourceError(Error(source, reason));
  };
  if (dib.size() < 4) fail("el mapa de bits está cortado");
  DibHeader h;
  h.header_size = U32(dib, 0);
  if (h.header_size < kInfoHeaderSize || h.header_size > kMaxInfoHeaderSize)
    fail("cabecera de mapa de bits no admitida");
  if (!Fits(0, h.header_size, dib.size())) fail("el mapa de bits está cortado");
  h.width = static_cast<int32_t>(U32(dib, 4));
  h.height = static_cast<int32_t>(U32(dib, 8));
  h.bits = U16(dib, 14);
  h.compression = U32(dib, 16);
  h.colours_used = U32(dib, 32);
  bool top_down = h.height < 0;
  uint64_t width = h.width < 0 ? uint64_t(1) << 63 : uint64_t(h.width);
  uint64_t height = top_down ? uint64_t(-int64_t(h.height)) : uint64_t(h.height);
  if (width > kMaxDibSide || height > kMaxDibSide || width * height > kMaxDibPixels)
    fail("dimensiones de mapa de bits no válidas");
  bool paletted = h.bits == 1 || h.bits == 4 || h.bits == 8;
  if (!paletted && h.bits != 24 && h.bits != 32) fail("profundidad de color no admitida");
  bool bitfields = h.compression == kCompressionBitfields && h.bits == 32;
  if (h.compression != kCompressionRgb && !bitfields)
    fail("compresión de mapa de bits no admitida");
  uint64_t at = h.header_size;
  // Bit fields give three colour masks: after a BITMAPINFOHEADER, inside the
  // later (longer) headers. We accept only the usual 8-8-8 order, the one
  // plain 32-bit rows use.
  if (bitfields) {
    uint64_t masks = h.header_size == kInfoHeaderSize ? at : kInfoHeaderSize;
    if (!Fits(masks, 12, dib.size())) fail("el mapa de bits está cortado");
    if (U32(dib, masks) != 0xFF0000 || U32(dib, masks + 4) != 0xFF00 || U32(dib, masks + 8) != 0xFF)
      fail("máscaras de color no admitidas");
    if (h.header_size == kInfoHeaderSize) at += 12;
  }
  uint64_t palette_size = 0;
  if (paletted) {
    palette_size = h.colours_used == 0 ? (uint64_t(1) << h.bits) : h.colours_used;
    if (palette_size > (uint64_t(1) << h.bits)) fail("tabla de colores no válida");
  }
  if (!Fits(at, palette_size * 4, dib.size())) fail("la tabla de colores está cortada");
  std::string_view palette = dib.substr(at, palette_size * 4);
  at += palette_size * 4;
  uint64_t stride = (width * h.bits + 31) / 32 * 4;
  if (!Fits(at, stride * height, dib.size())) fail("los píxeles del mapa de bits están cortados");
  RgbaImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.rgba.resize(width * height * 4);
  for (uint64_t y = 0; y < height; ++y) {
    uint64_t source_row = top_down ? y : height - 1 - y;
    std::string_view row = dib.substr(at + source_row * stride, stride);
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* out = image.Pixel(x, static_cast<uint32_t>(y));
      std::string_view bgr;
      if (paletted) {
        uint8_t index = SampleAt(row, x, h.bits);
        if (index >= palette_size) fail("un píxel nombra un color que no está en la tabla");
        bgr = palette.substr(size_t(index) * 4, 3);
      } else {
        bgr = row.substr(size_t(x) * (h.bits / 8), 3);
      }
      out[0] = static_cast<uint8_t>(bgr[2]);
      out[1] = static_cast<uint8_t>(bgr[1]);
      out[2] = static_cast<uint8_t>(bgr[0]);
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace orvex
