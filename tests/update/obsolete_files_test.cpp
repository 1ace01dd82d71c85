#include "update/obsolete_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/uOvRegistry.h"
#include "platform/fs_access.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"
#include "update/update_markers.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "1001";
const std::string kVersion = "8.91.0.123";

class ObsoleteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(System());
    fs::create_directories(Outside());
    Registry(RootKey::kLocalMachine)
        .Write("Software\\Orvex\\Velmo\\" + kKey + "\\Client", "SystemDir",
               RegValue::String(System().string()));
  }
  fs::path System() const { return root_ / "opt" / "Orvex" / "Cliente"; }
  fs::path Outside() const { return root_ / "outside"; }
  void Ini(const std::string& text) { test::WriteFile(System() / "FilesToDelete.ini", text); }
  void File(const fs::path& p) { test::WriteFile(p, "x"); }
  bool Marker() { return ReadUpdateMarker(kKey, kMarkFilesDeleted, kVersion); }

  test::TempRoot root_;
};

TEST_F(ObsoleteFilesTest, FilesAndFoldersAreDeletedOnceAndTheMarkerIsSet) {
  File(System() / "Old1.dll");
  File(System() / "OLD2.DLL");
  File(System() / "Keep.dll");
  File(System() / "Sub" / "viejo.txt");
  fs::create_directories(System() / "Vacia");
  fs::create_directories(System() / "Datos" / "Tmp");
  Ini("; comentario\r\n[files]\r\nold?.dll\r\n\r\nSub\\*.*\r\nNada*.xyz\r\n"
      "[Folders]\r\nVacia\r\nDatos/Tmp\r\n[Otra]\r\nKeep.dll\r\n");
  EXPECT_FALSE(Marker());

  DoDeleteObsoleteFiles(kKey, kVersion);
  EXPECT_FALSE(fs::exists(System() / "Old1.dll"));
  EXPECT_FALSE(fs::exists(System() / "OLD2.DLL")) << "masks ignore case";
  EXPECT_TRUE(fs::exists(System() / "Keep.dll")) << "lines of other sections are not masks";
  EXPECT_FALSE(fs::exists(System() / "Sub" / "viejo.txt"));
  EXPECT_FALSE(fs::exists(System() / "Vacia"));
  EXPECT_FALSE(fs::exists(System() / "Datos" / "Tmp"));
  EXPECT_TRUE(fs::exists(System() / "Datos"));
  EXPECT_TRUE(Marker()) << "a mask that matches nothing counts as success";

  // Once the marker is set the list is not read again for this version.
  File(System() / "Old3.dll");
  DoDeleteObsoleteFiles(kKey, kVersion);
  EXPECT_TRUE(fs::exists(System() / "Old3.dll"));
  // A new version reads it again.
  DoDeleteObsoleteFiles(kKey, "8.92.0.1");
  EXPECT_FALSE(fs::exists(System() / "Old3.dll"));
}

TEST_F(ObsoleteFilesTest, AFailedDeletionLeavesTheRestAndTheNextUpdateTriesAgain) {
  File(System() / "ReadOnly.dll");
  fs::permissions(System() / "ReadOnly.dll", fs::perms::owner_read | fs::perms::group_read);
  File(System() / "Second.dll");
  fs::create_directories(System() / "Vacia");
  Ini("[Files]\nReadOnly.dll\nSecond.dll\n[Folders]\nVacia\n");

  DoDeleteObsoleteFiles(kKey, kVersion);
  EXPECT_TRUE(fs::exists(System() / "ReadOnly.dll"));
  EXPECT_TRUE(fs::exists(System() / "Second.dll")) << "the masks after a failure are left";
  EXPECT_TRUE(fs::exists(System() / "Vacia")) << "and so are the folders";
  EXPECT_FALSE(Marker());

  fs::permissions(System() / "ReadOnly.dll", fs::perms::owner_write, fs::perm_options::add);
  DoDeleteObsoleteFiles(kKey, kVersion);
  EXPECT_FALSE(fs::exists(System() / "ReadOnly.dll"));
  EXPECT_FALSE(fs::exists(System() / "Second.dll"));
  EXPECT_FALSE(fs::exists(System() / "Vacia"));
  EXPECT_TRUE(Marker());
}

TEST_F(ObsoleteFilesTest, NothingOutsideTheSystemFolderIsTouched) {
  fs::create_directory_symlink(Outside(), System() / "Enlace");
  struct Case {
    const char* what;
    std::string ini;
  };
  const std::vector<Case> cases = {
      {"parent", "[Files]\n..\\..\\..\\outside\\*.*\n"},
      {"parent with slashes", "[Files]\nSub/../../../../outside/victim.txt\n"},
      {"absolute", "[Files]\n" + (Outside() / "victim.txt").string() + "\n"},
      {"drive", "[Files]\nC:\\outside\\victim.txt\n"},
      {"through a link", "[Files]\nEnlace\\victim.txt\n"},
      {"folder through a link", "[Folders]\nEnlace\\dir\n"},
      {"folder parent", "[Folders]\n..\\..\\..\\outside\\dir\n"},
      {"the link itself as a folder", "[Folders]\nEnlace\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry(RootKey::kCurrentUser)
        .DeleteValue("Software\\Orvex\\Velmo\\" + kKey,
                     UpdateMarkerName(kMarkFilesDeleted, kVersion));
    File(Outside() / "victim.txt");
    fs::create_directories(Outside() / "dir");
    Ini(c.ini);
    DoDeleteObsoleteFiles(kKey, kVersion);
    EXPECT_TRUE(fs::exists(Outside() / "victim.txt"));
    EXPECT_TRUE(fs::exists(Outside() / "dir"));
    EXPECT_TRUE(fs::is_symlink(System() / "Enlace"));
    EXPECT_FALSE(Marker()) << "a refused line is a failed deletion";
  }
}

TEST_F(ObsoleteFilesTest, WithoutAListOrATrustedListNothingHappens) {
  File(System() / "Old.dll");
  DoDeleteObsoleteFiles(kKey, kVersion);
  EXPECT_FALSE(Marker()) << "no list: the marker stays unset";

  Ini("[Files]\nOld.dll\n");
  fs::permissions(System() / "FilesToDelete.ini", fs::perms::others_write, fs::perm_options::add);
  DoDeleteObsoleteFiles(kKey, kVersion);
  EXPECT_TRUE(fs::exists(System() / "Old.dll")) << "a list others may write is not believed";
  EXPECT_FALSE(Marker());
}

TEST_F(ObsoleteFilesTest, AMissingInstallationIsReported) {
  try {
    DoDeleteObsoleteFiles("0000", kVersion);
    FAIL() << "no error";
  } catch (const EOvRegistry& e) {
    EXPECT_STREQ(e.what(), "Llave 0000 no encontrada");
  }
}

TEST(ObsoleteFilesPieces, SectionsAndMasks) {
  const std::string ini = "[Files]\n  a.dll\r\n[Folders]\nX\n [Mas] \nY\n";
  EXPECT_EQ(IniSectionLines(ini, "FILES"), (std::vector<std::string>{"  a.dll"}));
  EXPECT_EQ(IniSectionLines(ini, "Folders"), (std::vector<std::string>{"X"}));
  EXPECT_TRUE(IniSectionLines(ini, "Nada").empty());

  struct Case {
    const char* mask;
    const char* name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.*", "SINPUNTO", true},    {"*.dll", "A.DLL", true},      {"a?c.txt", "abc.txt", true},
      {"a?c.txt", "ac.txt", false}, {"*.dll", "a.dll.bak", false}, {"Ñ*", "ñandú", true},
      {"?ndu", "ñndu", true},       {"*a*b*", "xxaxxbxx", true},   {"exact.ini", "EXACT.INI", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesFileMask(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

}  // namespace
}  // namespace orvex
