#include "client/data/uVelmoResources.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/uOvWriteToLog.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr std::string_view kProductMarker = "%PRODUCTO%";

// The pictures and texts of our windows are optional: losing one must never stop
// a window, not even where the log cannot be reached.
void Note(TLogType type, const std::string& text) {
  try {
    LogFile().Write(type, text);
  } catch (const std::exception&) {
  }
}

void NoteFailure(const std::string& text, const std::exception& e) {
  try {
    LogFile().WriteException(ltError, text, e);
  } catch (const std::exception&) {
  }
}

// The library `file`, or nullopt (logged) when it is missing or malformed.
std::optional<PeResourceFile> OpenLibrary(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    Note(ltMsg, "No existe la biblioteca de recursos " + file + " (RES001)");
    return std::nullopt;
  }
  try {
    return PeResourceFile::Load(file);
  } catch (const PeResourceError& e) {
    NoteFailure("No se pudo leer la biblioteca de recursos " + file + " (RES002)", e);
    return std::nullopt;
  }
}

// The decoded bitmap `name` of `file`, or nullopt (logged).
std::optional<RgbaImage> LoadBitmap(const std::string& file, std::string_view name) {
  std::optional<PeResourceFile> library = OpenLibrary(file);
  if (!library) return std::nullopt;
  std::string resource(name);
  try {
    std::optional<std::string_view> dib = library->Find(kRtBitmap, ResourceId::Name(resource));
    if (!dib) {
      Note(ltMsg, "No existe la imagen " + resource + " en " + file + " (RES003)");
      return std::nullopt;
    }
    return DecodeDib(*dib, file);
  } catch (const PeResourceError& e) {
    NoteFailure("No se pudo cargar la imagen " + resource + " de " + file + " (RES004)", e);
    return std::nullopt;
  }
}

bool IsMaskColour(const uint8_t* pixel) {
  uint32_t colour = uint32_t(pixel[0]) << 16 | uint32_t(pixel[1]) << 8 | pixel[2];
  return colour == kImageListMaskColour;
}

// The square at column `index` of `strip`, the mask colour made clear.
RgbaImage CutSquare(const RgbaImage& strip, uint32_t index) {
  RgbaImage square;
  square.width = square.height = strip.height;
  square.rgba.resize(size_t(square.width) * square.height * 4);
  for (uint32_t y = 0; y < square.height; ++y) {
    for (uint32_t x = 0; x < square.width; ++x) {
      const uint8_t* from = strip.Pixel(index * strip.height + x, y);
      uint8_t* to = square.Pixel(x, y);
      std::copy(from, from + 4, to);
      if (IsMaskColour(from)) to[3] = 0;
    }
  }
  return square;
}

// The first `limit` characters of `text`.
std::string FirstCharacters(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && count++ == limit) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::string ResourceFileIn(const std::string& folder, std::string_view name) {
  std::filesystem::path exact = std::filesystem::path(folder) / std::string(name);
  std::error_code ec;
  if (std::filesystem::exists(exact, ec)) return exact.string();
  std::filesystem::path where =
      folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
  for (std::filesystem::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path().string();
  }
  return exact.string();
}

bool LoadPicture(TVelmoPicture& picture, const std::string& file, std::string_view name) {
  std::optional<RgbaImage> image = LoadBitmap(file, name);
  if (!image) return false;
  picture.image = std::move(*image);
  return true;
}

bool LoadPicture(TVelmoImageList& list, const std::string& file, std::string_view name) {
  std::optional<RgbaImage> strip = LoadBitmap(file, name);
  if (!strip) return false;
  TVelmoImageList loaded;
  loaded.size = strip->height;
  uint32_t count = strip->height == 0 ? 0 : strip->width / strip->height;
  for (uint32_t i = 0; i < count; ++i) loaded.images.push_back(CutSquare(*strip, i));
  list = std::move(loaded);
  return true;
}

bool LoadImageList(TVelmoImageList& list, const std::string& folder, std::string_view name) {
  return LoadPicture(list, ResourceFileIn(folder, kOrvexResFileName), name);
}

std::string LoadString(const std::string& folder, uint16_t number) {
  std::string file = ResourceFileIn(folder, kOrvexResFileName);
  std::optional<PeResourceFile> library = OpenLibrary(file);
  if (!library) return "";
  try {
    std::optional<std::string> text = library->FindString(number);
    if (!text) {
      Note(ltMsg, "No existe el texto " + std::to_string(number) + " en " + file + " (RES005)");
      return "";
    }
    return FirstCharacters(*text, kMaxResourceString);
  } catch (const PeResourceError& e) {
    NoteFailure(
        "No se pudo cargar el texto " + std::to_string(number) + " de " + file + " (RES006)", e);
    return "";
  }
}

std::string ProductText(std::string_view text, const std::string& folder, uint16_t number) {
  size_t at = FindNoCase(text, kProductMarker);
  if (at == std::string_view::npos) return std::string(text);
  std::string product = LoadString(folder, number);
  std::string result;
  while (at != std::string_view::npos) {
    result.append(text.substr(0, at)).append(product);
    text.remove_prefix(at + kProductMarker.size());
    at = FindNoCase(text, kProductMarker);
  }
  return result.append(text);
}

bool LoadProductPicture(TVelmoPicture& picture, const std::string& folder,
                        std::string_view base_name, std::string_view first, std::string_view second,
                        std::string_view third) {
  std::string name = std::string(base_name) + "_" + std::string(first) + "_" + std::string(second) +
                     "_" + std::string(third);
  return LoadPicture(picture, ResourceFileIn(folder, kOvResFileName), name);
}

}  // namespace orvex
