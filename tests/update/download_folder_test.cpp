// The download folder: made fresh and private for each file, whatever was
// left where it goes, and refused in a working folder others could rearrange.
#include "update/download_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_root.h"
#include "update/update_error.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DownloadFolderTest, MadeFreshAndPrivateWhateverWasLeftThere) {
  TempRoot root;
  const fs::path working = root / "wrk";
  WriteFile(working / "TmpUpd/viejo.zip", "resto");
  WriteFile(working / "TmpUpd/sub/otro", "resto");
  {
    TDownloadFolder folder(working.string());
    EXPECT_EQ(folder.Path(), (working / "TmpUpd").string());
    EXPECT_TRUE(folder.IsEmpty());
    EXPECT_EQ(ModeOf(working / "TmpUpd"), 0700u);
    UniqueFd file = folder.CreateFile("nuevo.zip");
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(ModeOf(working / "TmpUpd/nuevo.zip"), 0600u);
    EXPECT_THROW(folder.CreateFile("../fuera"), EUpdate);
    folder.Remove();
  }
  EXPECT_FALSE(fs::exists(working / "TmpUpd"));

  // A link in its place is removed as a link: what it points to stays.
  WriteFile(root / "ajeno/importante", "no tocar");
  fs::create_directory_symlink(root / "ajeno", working / "TmpUpd");
  TDownloadFolder folder(working.string());
  EXPECT_FALSE(fs::is_symlink(working / "TmpUpd"));
  EXPECT_EQ(ReadFile(root / "ajeno/importante"), "no tocar");
}

TEST(DownloadFolderTest, RefusedInAWorkingFolderOthersCanRearrange) {
  TempRoot root;
  const fs::path working = root / "wrk";
  fs::create_directories(working);
  chmod(working.c_str(), 0777);  // anyone could move our folder away
  EXPECT_THROW(TDownloadFolder(working.string()), EUpdate);
  chmod(working.c_str(), 01777);  // sticky, as the data folder: each keeps their own
  EXPECT_NO_THROW(TDownloadFolder(working.string()));
  fs::remove_all(working / "TmpUpd");
  fs::create_directory_symlink(root / "otra", root / "enlace");
  EXPECT_THROW(TDownloadFolder((root / "enlace").string()), EUpdate);
}

}  // namespace
}  // namespace orvex::test
