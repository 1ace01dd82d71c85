#include "platform/pe_resources.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/pe_writer.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using test::BuildPe;
using test::Dib;
using test::PeImage;
using test::PeResource;
using test::PutU16;
using test::PutU32;
using test::StringBlock;

std::vector<PeResource> SampleResources() {
  return {
      {kRtString, ResourceId::Number(1), StringBlock({"", "Velmo", "", "Niño"})},
      {kRtString, ResourceId::Number(2), StringBlock({"", "diecisiete"})},
      {kRtBitmap, ResourceId::Name("ILST_ANIM"), "bitmap-anim"},
      {kRtBitmap, ResourceId::Name("Año_1"), "bitmap-año"},
      {kRtBitmap, ResourceId::Number(7), "bitmap-7"},
  };
}

PeResourceFile ParseSample() {
  return PeResourceFile::Parse(BuildPe(SampleResources()).bytes, "prueba.dll");
}

TEST(PeResources, FindsByNumberAndByNameWithoutCase) {
  PeResourceFile file = ParseSample();
  EXPECT_EQ(file.Find(kRtBitmap, ResourceId::Number(7)), "bitmap-7");
  EXPECT_EQ(file.Find(kRtBitmap, ResourceId::Name("ilst_anim")), "bitmap-anim");
  EXPECT_EQ(file.Find(kRtBitmap, ResourceId::Name("AÑO_1")), "bitmap-año");
  EXPECT_EQ(file.Find(kRtBitmap, ResourceId::Name("ILST_APLIC")), std::nullopt);
  EXPECT_EQ(file.Find(kRtBitmap, ResourceId::Number(8)), std::nullopt);
  EXPECT_EQ(file.Find(kRtIcon, ResourceId::Number(7)), std::nullopt);
}

TEST(PeResources, ACopyOutlivesItsOriginal) {
  std::optional<PeResourceFile> original = ParseSample();
  PeResourceFile copy = *original;
  original.reset();
  EXPECT_EQ(copy.FindString(1), "Velmo");
}

TEST(PeResources, StringNumberPicksBlockAndEntry) {
  PeResourceFile file = ParseSample();
  EXPECT_EQ(file.FindString(1), "Velmo");
  EXPECT_EQ(file.FindString(3), "Niño");
  EXPECT_EQ(file.FindString(0), "");
  EXPECT_EQ(file.FindString(17), "diecisiete");
  EXPECT_EQ(file.FindString(40), std::nullopt);
}

TEST(PeResources, FileWithoutResourceDirectoryFindsNothing) {
  PeImage image = BuildPe(SampleResources());
  PutU32(image.bytes, image.optional + 96 + 16, 0);
  PutU32(image.bytes, image.optional + 96 + 20, 0);
  PeResourceFile file = PeResourceFile::Parse(image.bytes, "prueba.dll");
  EXPECT_EQ(file.FindString(1), std::nullopt);
}

TEST(PeResources, LoadsFromDiskAndNamesAMissingFile) {
  test::TempRoot root;
  test::WritePe(root.path() / "OrvexRes.dll", SampleResources());
  EXPECT_EQ(PeResourceFile::Load(root.path() / "OrvexRes.dll").FindString(1), "Velmo");
  try {
    PeResourceFile::Load(root.path() / "nada.dll");
    FAIL() << "a missing file must be an error";
  } catch (const PeResourceError& e) {
    EXPECT_NE(std::string(e.what()).find("nada.dll"), std::string::npos) << e.what();
  }
}

// One breakage per row: the file is built, broken, and then every look-up
// must end in a PeResourceError whose text says what is wrong.
struct Malformed {
  const char* name;
  std::function<void(PeImage&)> damage;
  const char* reason;
};

TEST(PeResources, MalformedFilesAreRejectedWithAReason) {
  const std::vector<Malformed> cases = {
      {"empty", [](PeImage& i) { i.bytes.clear(); }, "falta la cabecera MZ"},
      {"no MZ", [](PeImage& i) { i.bytes[0] = 'X'; }, "falta la cabecera MZ"},
      {"PE header beyond the end", [](PeImage& i) { PutU32(i.bytes, 0x3C, 0xFFFFFFF0u); },
       "falta la cabecera PE"},
      {"truncated in the COFF header", [](PeImage& i) { i.bytes.resize(i.pe_header + 10); },
       "falta la cabecera PE"},
      {"truncated in the optional header", [](PeImage& i) { i.bytes.resize(i.optional + 50); },
       "la cabecera opcional está cortada"},
      {"section table claims many sections",
       [](PeImage& i) { PutU16(i.bytes, i.pe_header + 6, 0xFFFF); },
       "la tabla de secciones está cortada"},
      {"section out of file", [](PeImage& i) { PutU32(i.bytes, i.section_table + 20, 0x7FFFFF00); },
       "queda fuera del archivo"},
      {"section longer than the file",
       [](PeImage& i) { PutU32(i.bytes, i.section_table + 16, 0xFFFFFFFFu); },
       "queda fuera del archivo"},
      {"unknown optional header", [](PeImage& i) { PutU16(i.bytes, i.optional, 0x999); },
       "cabecera opcional desconocida"},
      {"resource directory outside every section",
       [](PeImage& i) { PutU32(i.bytes, i.optional + 112, 0x900000); },
       "no está en ninguna sección"},
      {"resource directory longer than its section",
       [](PeImage& i) { PutU32(i.bytes, i.optional + 116, 0x7FFFFFFF); }, "sale de su sección"},
      {"root claims more entries than there are",
       [](PeImage& i) { PutU16(i.bytes, i.rsrc_raw + 14, 0xFFFF); }, "están cortadas"},
      {"type leads back to the root",
       [](PeImage& i) { PutU32(i.bytes, i.rsrc_raw + 16 + 4, 0x80000000u); },
       "vuelve sobre sí mismo"},
      {"name leads back to its type directory",
       [](PeImage& i) {
         size_t dir = i.rsrc_raw + i.type_directories[0];
         PutU32(i.bytes, dir + 16 + 4, 0x80000000u | static_cast<uint32_t>(i.type_directories[0]));
       },
       "vuelve sobre sí mismo"},
      {"subdirectory beyond the directory",
       [](PeImage& i) { PutU32(i.bytes, i.rsrc_raw + 16 + 4, 0x80FFFFF0u); },
       "queda fuera del directorio"},
      {"type leads to data", [](PeImage& i) { PutU32(i.bytes, i.rsrc_raw + 16 + 4, 0x10); },
       "no lleva a un directorio"},
      {"data entry beyond its section",
       [](PeImage& i) { PutU32(i.bytes, i.rsrc_raw + i.data_entries[0] + 4, 0x10000000); },
       "sale de su sección"},
      {"data entry outside every section",
       [](PeImage& i) { PutU32(i.bytes, i.rsrc_raw + i.data_entries[0], 0x10); },
       "no está en ninguna sección"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    PeImage image = BuildPe({{kRtString, ResourceId::Number(1), StringBlock({"", "Velmo"})}});
    c.damage(image);
    try {
      PeResourceFile file = PeResourceFile::Parse(image.bytes, "roto.dll");
      file.FindString(1);
      FAIL() << "accepted";
    } catch (const PeResourceError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("Biblioteca de recursos roto.dll: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

TEST(PeResources, BrokenNamesAndStringBlocksAreRejected) {
  const std::vector<std::pair<PeResource, const char*>> cases = {
      {{kRtString, ResourceId::Number(1), std::string("\x02\x00", 2)},
       "un bloque de textos está cortado"},
      {{kRtString, ResourceId::Number(1),
        std::string("\xFF\xFF"
                    "abcd",
                    6)},
       "un bloque de textos está cortado"},
      {{kRtString, ResourceId::Number(1), ""}, "un bloque de textos está cortado"},
  };
  for (const auto& [resource, reason] : cases) {
    PeResourceFile file = PeResourceFile::Parse(BuildPe({resource}).bytes, "roto.dll");
    try {
      file.FindString(1);
      FAIL() << "accepted";
    } catch (const PeResourceError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  // A name whose length runs past the directory.
  PeImage image = BuildPe({{kRtBitmap, ResourceId::Name("ILST_ANIM"), "x"}});
  size_t name_entry = image.rsrc_raw + image.type_directories[0] + 16;
  PutU32(image.bytes, name_entry, 0x80000000u | 0x7FFFFF00u);
  PeResourceFile file = PeResourceFile::Parse(image.bytes, "roto.dll");
  EXPECT_THROW(file.Find(kRtBitmap, ResourceId::Name("ILST_ANIM")), PeResourceError);
}

struct DibCase {
  const char* name;
  int32_t height;
  uint16_t bits;
  std::vector<uint32_t> palette;
  std::vector<uint32_t> pixels;  // 3 x 2, top row first
};

TEST(PeResources, DecodesTheCommonBitmapForms) {
  const std::vector<uint32_t> colours = {0xFF0000, 0x00FF00, 0x0000FF,
                                         0xFF00FF, 0x123456, 0xFFFFFF};
  const std::vector<DibCase> cases = {
      {"24 bits bottom-up", 2, 24, {}, colours},
      {"24 bits top-down", -2, 24, {}, colours},
      {"32 bits", 2, 32, {}, colours},
      {"8 bits", 2, 8, colours, {0, 1, 2, 3, 4, 5}},
      {"4 bits top-down", -2, 4, colours, {0, 1, 2, 3, 4, 5}},
      {"1 bit", 2, 1, {0xFF0000, 0xFFFFFF}, {0, 1, 0, 1, 1, 0}},
  };
  for (const DibCase& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage image = DecodeDib(Dib(3, c.height, c.bits, c.palette, c.pixels), "prueba.dll");
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t want = c.palette.empty() ? c.pixels[i] : c.palette[c.pixels[i]];
      const uint8_t* p = image.Pixel(i % 3, i / 3);
      EXPECT_EQ((uint32_t(p[0]) << 16) | (p[1] << 8) | p[2], want) << "pixel " << i;
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(PeResources, BadBitmapsAreRejected) {
  std::string good = Dib(3, 2, 24, {}, std::vector<uint32_t>(6, 0));
  auto with = [&](size_t at, uint32_t value) {
    std::string b = good;
    PutU32(b, at, value);
    return b;
  };
  auto sized = [&](uint32_t width, uint32_t height) {
    std::string b = with(4, width);
    PutU32(b, 8, height);
    return b;
  };
  auto bits = [&](uint16_t value) {
    std::string b = good;
    PutU16(b, 14, value);
    return b;
  };
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"", "el mapa de bits está cortado"},
      {good.substr(0, 30), "el mapa de bits está cortado"},
      {with(0, 12), "cabecera de mapa de bits no admitida"},
      {with(4, 100000), "dimensiones de mapa de bits no válidas"},
      {with(8, 0x80000000u), "dimensiones de mapa de bits no válidas"},
      {with(4, 0xFFFFFFFFu), "dimensiones de mapa de bits no válidas"},
      {sized(5000, 5000),
       "dimensiones de mapa de bits no válidas"},  // each side fits, the area not
      {sized(3, 30000), "los píxeles del mapa de bits están cortados"},
      {bits(16), "profundidad de color no admitida"},
      {with(16, 1), "compresión de mapa de bits no admitida"},
      {good.substr(0, good.size() - 1), "los píxeles del mapa de bits están cortados"},
  };
  for (const auto& [bytes, reason] : cases) {
    try {
      DecodeDib(bytes, "roto.dll");
      ADD_FAILURE() << "accepted: " << reason;
    } catch (const PeResourceError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

TEST(PeResources, ThirtyTwoBitsWithBitFieldsInTheUsualOrder) {
  std::string plain = Dib(2, 1, 32, {}, {0x102030, 0x405060});
  auto with_masks = [&](uint32_t red, uint32_t green, uint32_t blue) {
    std::string masks(12, '\0');
    PutU32(masks, 0, red), PutU32(masks, 4, green), PutU32(masks, 8, blue);
    std::string b = plain;
    PutU32(b, 16, 3);
    return b.insert(40, masks);
  };
  RgbaImage image = DecodeDib(with_masks(0xFF0000, 0xFF00, 0xFF), "prueba.dll");
  EXPECT_EQ(image.rgba, DecodeDib(plain, "prueba.dll").rgba);
  EXPECT_THROW(DecodeDib(with_masks(0xF800, 0x7E0, 0x1F), "prueba.dll"), PeResourceError);
}

TEST(PeResources, PaletteIndexOutsideTheTableIsRejected) {
  std::string dib = Dib(2, 1, 8, {0xFF0000, 0x00FF00}, {0, 1});
  dib[dib.size() - 4] = 9;  // the first pixel names colour 9 of 2
  EXPECT_THROW(DecodeDib(dib, "roto.dll"), PeResourceError);
}

}  // namespace
}  // namespace orvex
