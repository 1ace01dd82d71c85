// The installation's resource libraries: the product name and the image
// lists come from "OrvexRes.dll", the pictures of the logon and transient
// windows from "OvRes.dll", both in a folder the caller gives (in practice
// the installation's system folder). The files are read as data only
// (platform/pe_resources.h); a file name is found without regard to case
// when the exact one is not in the folder.
//
// Nothing here raises: a missing library, resource or a malformed file
// leaves the target as it was and writes a log entry. Pictures and image
// lists are plain values; the views turn them into their own images.
// Functions are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pe_resources.h"

namespace orvex {

inline constexpr const char* kOrvexResFileName = "OrvexRes.dll";
inline constexpr const char* kOvResFileName = "OvRes.dll";
// The string resource that holds the product name.
inline constexpr uint16_t kProductNameString = 1;
// The longest text LoadString gives, in characters.
inline constexpr size_t kMaxResourceString = 255;
// The colour (0xRRGGBB) that stands for "transparent" in image list bitmaps.
inline constexpr uint32_t kImageListMaskColour = 0xFF00FF;
// The image list names of "OrvexRes.dll" and the base names of the pictures
// of "OvRes.dll".
inline constexpr const char* kImageListAnimation = "ILST_ANIM";
inline constexpr const char* kImageListApplications = "ILST_APLIC";
inline constexpr const char* kImageListTrayIcon = "ILST_TRAYICON";
inline constexpr const char* kPictureLogin = "LOGIN";
inline constexpr const char* kPictureTransient = "TRANSIENT";

// A picture: one image, empty until loaded.
struct TVelmoPicture {
  RgbaImage image;
};

// An image list: square images of one size, each of size x size pixels.
struct TVelmoImageList {
  uint32_t size = 0;
  std::vector<RgbaImage> images;
};

// Loads the bitmap resource `name` of the library `file` into `picture`.
// False, with `picture` unchanged, when the file or the resource is missing
// or cannot be decoded.
bool LoadPicture(TVelmoPicture& picture, const std::string& file, std::string_view name);
// Loads the bitmap resource `name` of `file` into `list`, replacing its
// images: the bitmap cut from the left into squares as high as the bitmap,
// the mask colour made transparent. False, with `list` unchanged, on any
// failure.
bool LoadPicture(TVelmoImageList& list, const std::string& file, std::string_view name);

// LoadPicture(list, folder + "OrvexRes.dll", name).
bool LoadImageList(TVelmoImageList& list, const std::string& folder, std::string_view name);

// String resource `number` of folder + "OrvexRes.dll", cut to 255
// characters; empty when it cannot be had.
std::string LoadString(const std::string& folder, uint16_t number);

// `text` with every "%PRODUCTO%", in any case, replaced by
// LoadString(folder, number). The library is read only when the text holds
// the marker.
std::string ProductText(std::string_view text, const std::string& folder, uint16_t number);

// LoadPicture(picture, folder + "OvRes.dll", "<base>_<first>_<second>_<third>").
bool LoadProductPicture(TVelmoPicture& picture, const std::string& folder,
                        std::string_view base_name, std::string_view first, std::string_view second,
                        std::string_view third);

// The file `name` in `folder` (which may or may not end in "/"): the exact
// name when it exists, else the first entry of that name in another case,
// else the exact name.
std::string ResourceFileIn(const std::string& folder, std::string_view name);

}  // namespace orvex
