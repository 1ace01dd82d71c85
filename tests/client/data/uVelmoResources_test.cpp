#include "client/data/uVelmoResources.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/pe_writer.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Dib;
using test::PeResource;
using test::StringBlock;

constexpr uint32_t kMask = 0xFF00FF;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;

// A strip of two 2x2 images and a leftover column: the first image red with
// one masked pixel, the second blue.
std::string Strip() {
  return Dib(5, 2, 24, {},
             {kRed, kMask, kBlue, kBlue, kRed,  //
              kRed, kRed, kBlue, kBlue, kRed});
}

class VelmoResources : public ::testing::Test {
 protected:
  void WriteOrvexRes(const std::string& file_name) {
    test::WritePe(
        Folder() / file_name,
        {{kRtString, ResourceId::Number(1), StringBlock({"", "Velmo Gestión"})},
         {kRtString, ResourceId::Number(2), StringBlock({"", std::string(300, 'x') + "ñ"})},
         {kRtBitmap, ResourceId::Name(kImageListAnimation), Strip()},
         {kRtBitmap, ResourceId::Name(kImageListTrayIcon), "no es un mapa de bits"}});
  }
  fs::path Folder() const { return root_.path() / "Velmo1001"; }
  std::string FolderText() const { return Folder().string() + "/"; }

  void SetUp() override { fs::create_directories(Folder()); }

  test::TempRoot root_;
};

TEST_F(VelmoResources, ImageListIsCutIntoSquaresWithTheMaskClear) {
  WriteOrvexRes("OrvexRes.dll");
  TVelmoImageList list;
  ASSERT_TRUE(LoadImageList(list, FolderText(), kImageListAnimation));
  EXPECT_EQ(list.size, 2u);
  ASSERT_EQ(list.images.size(), 2u);
  const RgbaImage& first = list.images[0];
  ASSERT_EQ(first.width, 2u);
  EXPECT_EQ(first.Pixel(0, 0)[0], 255);
  EXPECT_EQ(first.Pixel(0, 0)[3], 255);
  EXPECT_EQ(first.Pixel(1, 0)[3], 0);  // the mask colour
  EXPECT_EQ(first.Pixel(1, 1)[3], 255);
  EXPECT_EQ(list.images[1].Pixel(0, 0)[2], 255);
  EXPECT_EQ(list.images[1].Pixel(1, 1)[0], 0);
}

TEST_F(VelmoResources, LibraryNameIsFoundInAnyCase) {
  WriteOrvexRes("orvexres.DLL");
  EXPECT_EQ(LoadString(FolderText(), kProductNameString), "Velmo Gestión");
  EXPECT_EQ(LoadString(Folder().string(), kProductNameString), "Velmo Gestión");  // no trailing "/"
  TVelmoImageList list;
  EXPECT_TRUE(LoadImageList(list, FolderText(), "ilst_anim"));
}

TEST_F(VelmoResources, MissingOrBrokenResourcesLeaveTheTargetAsItWas) {
  TVelmoImageList list;
  EXPECT_FALSE(LoadImageList(list, FolderText(), kImageListAnimation));  // no OrvexRes.dll
  EXPECT_TRUE(list.images.empty());
  EXPECT_EQ(LoadString(FolderText(), kProductNameString), "");

  WriteOrvexRes("OrvexRes.dll");
  ASSERT_TRUE(LoadImageList(list, FolderText(), kImageListAnimation));
  for (const char* name : {kImageListApplications, kImageListTrayIcon}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LoadImageList(list, FolderText(), name));
    EXPECT_EQ(list.images.size(), 2u);
  }
  EXPECT_EQ(LoadString(FolderText(), 40), "");

  test::WriteFile(Folder() / "OrvexRes.dll", "MZ pero nada más");
  EXPECT_FALSE(LoadImageList(list, FolderText(), kImageListAnimation));
  EXPECT_EQ(list.images.size(), 2u);
  EXPECT_EQ(LoadString(FolderText(), kProductNameString), "");
}

TEST_F(VelmoResources, StringsAreCutTo255Characters) {
  WriteOrvexRes("OrvexRes.dll");
  EXPECT_EQ(LoadString(FolderText(), 17), std::string(255, 'x'));  // block 2, entry 1
}

TEST_F(VelmoResources, ProductTextReplacesTheMarkerInAnyCase) {
  WriteOrvexRes("OrvexRes.dll");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Bienvenido a %PRODUCTO%", "Bienvenido a Velmo Gestión"},
      {"%producto% y %Producto%.", "Velmo Gestión y Velmo Gestión."},
      {"Sin marca", "Sin marca"},
      {"%PRODUCTO", "%PRODUCTO"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ProductText(text, FolderText(), kProductNameString), expected);
  // Without the marker the library is not even needed.
  fs::remove(Folder() / "OrvexRes.dll");
  EXPECT_EQ(ProductText("Sin marca", FolderText(), kProductNameString), "Sin marca");
  EXPECT_EQ(ProductText("Use %PRODUCTO%", FolderText(), kProductNameString), "Use ");
}

TEST_F(VelmoResources, ProductPictureIsNamedByItsAttributes) {
  test::WritePe(Folder() / "OvRes.dll", {{kRtBitmap, ResourceId::Name("LOGIN_1_CL_3"),
                                          Dib(3, 1, 24, {}, {kRed, kMask, kBlue})}});
  TVelmoPicture picture;
  EXPECT_FALSE(LoadProductPicture(picture, FolderText(), kPictureTransient, "1", "CL", "3"));
  EXPECT_TRUE(picture.image.Empty());
  ASSERT_TRUE(LoadProductPicture(picture, FolderText(), kPictureLogin, "1", "CL", "3"));
  EXPECT_EQ(picture.image.width, 3u);
  EXPECT_EQ(picture.image.Pixel(1, 0)[3], 255);  // a picture keeps its magenta
}

}  // namespace
}  // namespace orvex
