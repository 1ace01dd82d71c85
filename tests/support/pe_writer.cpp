#include "tests/support/pe_writer.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/text.h"

namespace orvex::test {

namespace {

constexpr size_t kPeHeader = 64;
constexpr size_t kOptionalSize = 96 + 16 * 8;
constexpr size_t kRsrcRaw = 512;
constexpr uint32_t kRsrcRva = 0x1000;
constexpr uint16_t kLanguage = 0x0C0A;

void Append16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Append32(std::string& out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v & 0xFFFF));
  Append16(out, static_cast<uint16_t>(v >> 16));
}

void Pad(std::string& out, size_t multiple) {
  while (out.size() % multiple != 0) out.push_back('\0');
}

// The resource section, laid out as: root, type directories, language
// directories, data entries, names, data.
std::string BuildSection(const std::vector<PeResource>& resources, PeImage& image) {
  std::map<uint16_t, std::vector<size_t>> by_type;
  for (size_t i = 0; i < resources.size(); ++i) by_type[resources[i].type].push_back(i);
  for (auto& [type, list] : by_type)
    std::stable_partition(list.begin(), list.end(),
                          [&](size_t i) { return resources[i].id.is_name; });

  size_t offset = 16 + 8 * by_type.size();
  std::map<uint16_t, size_t> type_dir;
  for (auto& [type, list] : by_type) {
    type_dir[type] = offset;
    image.type_directories.push_back(offset);
    offset += 16 + 8 * list.size();
  }
  std::vector<size_t> lang_dir(resources.size()), entry(resources.size()), name(resources.size()),
      data(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) lang_dir[i] = offset, offset += 24;
  for (size_t i = 0; i < resources.size(); ++i) entry[i] = offset, offset += 16;
  for (size_t i = 0; i < resources.size(); ++i) {
    if (!resources[i].id.is_name) continue;
    name[i] = offset;
    offset += 2 + 2 * Utf8ToUtf16(resources[i].id.name).size();
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    offset = (offset + 3) / 4 * 4;
    data[i] = offset;
    offset += resources[i].data.size();
  }
  image.data_entries = entry;

  std::string out;
  auto table = [&](uint16_t names, uint16_t numbers) {
    Append32(out, 0), Append32(out, 0), Append16(out, 4), Append16(out, 0);
    Append16(out, names), Append16(out, numbers);
  };
  table(0, static_cast<uint16_t>(by_type.size()));
  for (auto& [type, list] : by_type)
    Append32(out, type), Append32(out, 0x80000000u | type_dir[type]);
  for (auto& [type, list] : by_type) {
    uint16_t names = static_cast<uint16_t>(
        std::count_if(list.begin(), list.end(), [&](size_t i) { return resources[i].id.is_name; }));
    table(names, static_cast<uint16_t>(list.size() - names));
    for (size_t i : list) {
      const ResourceId& id = resources[i].id;
      Append32(out, id.is_name ? 0x80000000u | name[i] : id.number);
      Append32(out, 0x80000000u | lang_dir[i]);
    }
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    table(0, 1);
    Append32(out, kLanguage), Append32(out, static_cast<uint32_t>(entry[i]));
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    Append32(out, static_cast<uint32_t>(kRsrcRva + data[i]));
    Append32(out, static_cast<uint32_t>(resources[i].data.size()));
    Append32(out, 0), Append32(out, 0);
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    if (!resources[i].id.is_name) continue;
    std::u16string text = Utf8ToUtf16(resources[i].id.name);
    Append16(out, static_cast<uint16_t>(text.size()));
    for (char16_t c : text) Append16(out, c);
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    Pad(out, 4);
    out += resources[i].data;
  }
  Pad(out, 512);
  return out;
}

}  // namespace

void PutU16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void PutU32(std::string& bytes, size_t at, uint32_t value) {
  PutU16(bytes, at, static_cast<uint16_t>(value & 0xFFFF));
  PutU16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

PeImage BuildPe(const std::vector<PeResource>& resources) {
  PeImage image;
  std::string section = BuildSection(resources, image);
  std::string& b = image.bytes;
  b.assign(kRsrcRaw, '\0');
  b[0] = 'M', b[1] = 'Z';
  PutU32(b, 0x3C, kPeHeader);
  image.pe_header = kPeHeader;
  b.replace(kPeHeader, 4, std::string("PE\0\0", 4));
  size_t coff = kPeHeader + 4;
  PutU16(b, coff, 0x14C);  // i386
  PutU16(b, coff + 2, 1);  // one section
  PutU16(b, coff + 16, kOptionalSize);
  PutU16(b, coff + 18, 0x2102);  // executable, 32-bit, library
  image.optional = coff + 20;
  PutU16(b, image.optional, 0x10B);
  PutU32(b, image.optional + 92, 16);
  PutU32(b, image.optional + 96 + 2 * 8, kRsrcRva);
  PutU32(b, image.optional + 96 + 2 * 8 + 4, static_cast<uint32_t>(section.size()));
  image.section_table = image.optional + kOptionalSize;
  size_t s = image.section_table;
  b.replace(s, 5, ".rsrc");
  PutU32(b, s + 8, static_cast<uint32_t>(section.size()));
  PutU32(b, s + 12, kRsrcRva);
  PutU32(b, s + 16, static_cast<uint32_t>(section.size()));
  PutU32(b, s + 20, kRsrcRaw);
  PutU32(b, s + 36, 0x40000040);  // initialised data, readable
  image.rsrc_raw = kRsrcRaw;
  image.rsrc_rva = kRsrcRva;
  b += section;
  return image;
}

void WritePe(const std::filesystem::path& file, const std::vector<PeResource>& resources) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << BuildPe(resources).bytes;
}

std::string StringBlock(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    std::u16string text = i < texts.size() ? Utf8ToUtf16(texts[i]) : std::u16string();
    Append16(out, static_cast<uint16_t>(text.size()));
    for (char16_t c : text) Append16(out, c);
  }
  return out;
}

std::string Dib(int32_t width, int32_t height, uint16_t bits, const std::vector<uint32_t>& palette,
                const std::vector<uint32_t>& pixels) {
  uint32_t rows = static_cast<uint32_t>(height < 0 ? -height : height);
  size_t stride = (size_t(width) * bits + 31) / 32 * 4;
  std::string out;
  Append32(out, 40), Append32(out, static_cast<uint32_t>(width)),
      Append32(out, static_cast<uint32_t>(height));
  Append16(out, 1), Append16(out, bits);
  Append32(out, 0), Append32(out, static_cast<uint32_t>(stride * rows)), Append32(out, 2835),
      Append32(out, 2835);
  Append32(out, static_cast<uint32_t>(palette.size())), Append32(out, 0);
  for (uint32_t colour : palette) Append32(out, colour & 0xFFFFFF);  // blue, green, red, 0
  for (uint32_t r = 0; r < rows; ++r) {
    uint32_t y = height < 0 ? r : rows - 1 - r;  // the visual row stored r-th
    std::string row(stride, '\0');
    for (int32_t x = 0; x < width; ++x) {
      uint32_t value = pixels[size_t(y) * width + x];
      if (bits <= 8) {
        size_t bit = size_t(x) * bits;
        row[bit / 8] = static_cast<char>(row[bit / 8] | value << (8 - bits - bit % 8));
      } else {
        row[x * (bits / 8)] = static_cast<char>(value & 0xFF);
        row[x * (bits / 8) + 1] = static_cast<char>(value >> 8 & 0xFF);
        row[x * (bits / 8) + 2] = static_cast<char>(value >> 16 & 0xFF);
      }
    }
    out += row;
  }
  return out;
}

}  // namespace orvex::test
