#include "update/uUnzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/uOvWriteToLog.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// One member of an archive a test builds.
struct Member {
  std::string name;
  std::string content;
  uint32_t unix_mode = 0;  // with its type bits; 0: made on another system
  time_t mtime = 0;        // 0: libzip's default
};

// Writes a zip archive at `path` holding `members`, stored uncompressed so
// that a test can find and damage a member's bytes.
void MakeZip(const fs::path& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const Member& m : members) {
    zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << m.name << ": " << zip_strerror(z);
    zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    if (m.unix_mode != 0)
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, m.unix_mode << 16);
    if (m.mtime != 0) zip_file_set_mtime(z, index, m.mtime, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Writes a zip archive of one deflated member, as a packer would.
void MakeDeflatedZip(const fs::path& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const Member& m : members) {
    zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << zip_strerror(z);
    zip_set_file_compression(z, index, ZIP_CM_DEFLATE, 9);
  }
  ASSERT_EQ(zip_close(z), 0);
}

void PutLe32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Makes the first member of the archive at `path` declare `size` bytes when
// unpacked, in its local header and in the central directory alike.
void DeclareSize(const fs::path& path, uint32_t size) {
  std::string bytes = test::ReadFile(path);
  const size_t local = bytes.find(std::string("PK\x03\x04", 4));
  const size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  PutLe32(bytes, local + 22, size);
  PutLe32(bytes, central + 24, size);
  test::WriteFile(path, bytes);
}

// Every path below `top`, relative to it.
std::set<std::string> Tree(const fs::path& top) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top))
    out.insert(fs::relative(e.path(), top).string());
  return out;
}

class UnzipTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return root_ / "wrk" / "TmpUpd"; }
  fs::path Outside() const { return root_ / "outside"; }
  void SetUp() override {
    fs::create_directories(Folder());
    fs::create_directories(Outside());
  }
  // Extracts `archive` from Folder(); the error text (empty on success).
  std::string Extract(const std::string& archive) {
    Unzip unzip;
    std::string error = "left over";
    bool ok = unzip.Extract(Folder().string() + "  ", "  " + archive, error);
    EXPECT_EQ(ok, error.empty());
    EXPECT_FALSE(fs::exists(Folder() / archive)) << "the archive is deleted whatever happened";
    return error;
  }

  test::TempRoot root_;
};

TEST_F(UnzipTest, MembersKeepTheirFoldersDatesAndExecutableBits) {
  const time_t when = 1262347200;  // 2010-01-01 12:00 UTC; zip keeps even seconds
  MakeZip(Folder() / "Pkg.zip", {{"Prog", "ELF...", S_IFREG | 0755, when},
                                 {"sub/Lib.dll", "MZ", 0, when},
                                 {"empty/", "", S_IFDIR | 0755, 0},
                                 {"sub\\win.txt", "w", 0, 0}});
  EXPECT_EQ(Extract("Pkg.zip"), "");
  EXPECT_EQ(test::ReadFile(Folder() / "Prog"), "ELF...");
  EXPECT_EQ(test::ReadFile(Folder() / "sub" / "Lib.dll"), "MZ");
  EXPECT_EQ(test::ReadFile(Folder() / "sub" / "win.txt"), "w") << "\"\\\" separates folders too";
  EXPECT_TRUE(fs::is_directory(Folder() / "empty"));
  struct stat st;
  ASSERT_EQ(stat((Folder() / "Prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, when);
  ASSERT_EQ(stat((Folder() / "sub" / "Lib.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a member made elsewhere gets plain file bits";
  EXPECT_EQ(st.st_mtime, when);
}

TEST_F(UnzipTest, ZipSlipMembersAreRefusedAndNothingIsWrittenOutside) {
  const uint32_t kLink = S_IFLNK | 0777;
  struct Case {
    const char* what;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"parent", {{"../outside/evil.txt", "x"}}},
      {"parent inside a path", {{"a/../../outside/evil.txt", "x"}}},
      {"parent with backslashes", {{"a\\..\\..\\outside\\evil.txt", "x"}}},
      {"absolute", {{"/tmp/orvex-unzip-evil.txt", "x"}}},
      {"absolute with backslash", {{"\\outside\\evil.txt", "x"}}},
      {"drive", {{"C:\\outside\\evil.txt", "x"}}},
      {"link to a file", {{"passwd", "/etc/passwd", kLink}}},
      {"link then write through it", {{"lnk", "../../outside", kLink}, {"lnk/evil.txt", "x"}}},
      {"control character", {{"a\nb.txt", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Member> members = c.members;
    members.push_back({"good.txt", "kept"});
    MakeZip(Folder() / "Evil.zip", members);
    EXPECT_EQ(Extract("Evil.zip"), "Error al descomprimir el archivo: AbbreviaError");
    EXPECT_EQ(test::ReadFile(Folder() / "good.txt"), "kept") << "the other members are written";
    EXPECT_TRUE(fs::is_empty(Outside()));
    EXPECT_EQ(Tree(root_ / "wrk").count("TmpUpd"), 1u);
    for (const std::string& p : Tree(root_ / "wrk"))
      EXPECT_EQ(p.rfind("TmpUpd", 0), 0u) << p << " lies outside the folder";
    EXPECT_FALSE(fs::exists("/tmp/orvex-unzip-evil.txt"));
    for (const std::string& p : Tree(Folder()))
      EXPECT_EQ(fs::symlink_status(Folder() / p).type() == fs::file_type::symlink, false) << p;
    fs::remove_all(Folder());
    fs::create_directories(Folder());
  }
}

TEST_F(UnzipTest, ALinkPlantedInTheFolderIsNotFollowed) {
  fs::create_directory_symlink(Outside(), Folder() / "planted");
  MakeZip(Folder() / "Pkg.zip", {{"planted/evil.txt", "x"}});
  EXPECT_EQ(Extract("Pkg.zip"), "Error al descomprimir el archivo: FileError");
  EXPECT_TRUE(fs::is_empty(Outside()));
  fs::create_symlink(Outside() / "target.txt", Folder() / "Leaf.txt");
  MakeZip(Folder() / "Pkg.zip", {{"Leaf.txt", "new"}});
  EXPECT_EQ(Extract("Pkg.zip"), "");
  EXPECT_FALSE(fs::exists(Outside() / "target.txt")) << "the link is replaced, not written through";
  EXPECT_EQ(test::ReadFile(Folder() / "Leaf.txt"), "new");
}

TEST_F(UnzipTest, EachFailureKindHasItsText) {
  // Every kind's text, as the product's users know it.
  const std::vector<std::pair<UnzipFailureKind, std::string>> texts = {
      {UnzipFailureKind::kAbbreviaError, "AbbreviaError"},
      {UnzipFailureKind::kInOutError, "InOutError"},
      {UnzipFailureKind::kFileError, "FileError"},
      {UnzipFailureKind::kFileCreateError, "FileCreateError"},
      {UnzipFailureKind::kFileOpenError, "FileOpenError"},
      {UnzipFailureKind::kCabError, "CabError"},
      {UnzipFailureKind::kOtherError, "OtherError"}};
  for (const auto& [kind, name] : texts)
    EXPECT_EQ(UnzipErrorText(kind), "Error al descomprimir el archivo: " + name);

  // And the ones an archive can cause here.
  EXPECT_EQ(Extract("Missing.zip"), "Error al descomprimir el archivo: FileOpenError");

  test::WriteFile(Folder() / "NotZip.zip", "this is no zip archive at all");
  EXPECT_EQ(Extract("NotZip.zip"), "Error al descomprimir el archivo: AbbreviaError");

  test::WriteFile(Folder() / "file", "a file where a folder is needed");
  MakeZip(Folder() / "Pkg.zip", {{"file/x.txt", "x"}});
  EXPECT_EQ(Extract("Pkg.zip"), "Error al descomprimir el archivo: FileError");

  MakeZip(Folder() / "Pkg.zip", {{std::string(300, 'n') + "/x.txt", "x"}});
  EXPECT_EQ(Extract("Pkg.zip"), "Error al descomprimir el archivo: FileCreateError");
}

TEST_F(UnzipTest, ADamagedMemberLeavesNothingAndTheLastFailureWins) {
  const std::string payload(4096, 'P');
  MakeZip(Folder() / "Pkg.zip", {{"first.bin", payload}, {"../evil", "x"}, {"last.bin", "ok"}});
  std::string bytes = test::ReadFile(Folder() / "Pkg.zip");
  size_t at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'Q';  // the CRC no longer matches
  test::WriteFile(Folder() / "Pkg.zip", bytes);

  Unzip unzip;
  std::string error;
  EXPECT_FALSE(unzip.Extract(Folder().string(), "Pkg.zip", error));
  EXPECT_EQ(error, "Error al descomprimir el archivo: AbbreviaError");
  EXPECT_EQ(unzip.LastFailure(), UnzipFailureKind::kAbbreviaError);
  EXPECT_FALSE(fs::exists(Folder() / "first.bin")) << "a member that fails its CRC is not kept";
  EXPECT_EQ(test::ReadFile(Folder() / "last.bin"), "ok");
  EXPECT_EQ(Tree(Folder()), (std::set<std::string>{"last.bin"})) << "no temporary file is left";
}

// The bound on what an archive expands to: a member must give exactly the
// bytes it declares, and the declared sizes together must fit the bound.
class UnzipBoundTest : public UnzipTest {
 protected:
  void SetUp() override {
    UnzipTest::SetUp();
    test::WriteFile(root_ / "var/lib/Orvex/Log.Ini",
                    ReplaceAll(LogIniDefaultConfig((root_ / "var/lib/Orvex/Logs/").string()),
                               "Archivo_Texto_Nivel=1\n", "Archivo_Texto_Nivel=4095\n"));
    ResetLogFileForTests();
  }
  void TearDown() override { ResetLogFileForTests(); }
  void SetLimitSetting(const std::string& line, fs::perms mode = fs::perms(0644)) {
    const fs::path ini = root_ / "var/lib/Orvex/Services.Ini";
    test::WriteFile(ini, "[SysInfoService]\n" + line + "\n");
    fs::permissions(ini, mode);
  }
  std::string Log() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(root_ / "var/lib/Orvex/Logs"))
      text += test::ReadFile(e.path());
    return text;
  }
};

TEST_F(UnzipBoundTest, AMemberMustGiveTheBytesItDeclares) {
  const std::string payload(200 * 1024, 'A');
  struct Case {
    uint32_t declared;
    std::string logged;  // the reason in the log
  };
  const Case cases[] = {
      {10, "da más bytes de los que declara (10)"},
      // About 4 GB for a member of a few hundred bytes: more than the bound.
      {0xFFFFFFFEu, "declara 4294967294 bytes, más de lo que el paquete puede ocupar"},
      {300 * 1024, "da menos bytes de los que declara (307200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    MakeDeflatedZip(Folder() / "Pkg.zip", {{"prog", payload}});
    DeclareSize(Folder() / "Pkg.zip", c.declared);
    EXPECT_EQ(Extract("Pkg.zip"), "Error al descomprimir el archivo: AbbreviaError");
    EXPECT_TRUE(Tree(Folder()).empty()) << "nothing of the member stays";
    EXPECT_NE(Log().find("miembro prog: AbbreviaError (" + c.logged), std::string::npos) << Log();
  }
}

TEST_F(UnzipBoundTest, TheSettingBoundsWhatAnArchiveExpandsTo) {
  SetLimitSetting("UnpackLimitMB=1");
  // Eight megabytes of zeros pack into a few kilobytes.
  MakeDeflatedZip(Folder() / "Bomb.zip", {{"small", "ok"}, {"zeros", std::string(8 << 20, '\0')}});
  ASSERT_LT(fs::file_size(Folder() / "Bomb.zip"), 64u * 1024);
  EXPECT_EQ(Extract("Bomb.zip"), "Error al descomprimir el archivo: AbbreviaError");
  EXPECT_EQ(Tree(Folder()), (std::set<std::string>{"small"}));
  EXPECT_NE(Log().find("miembro zeros: AbbreviaError (declara 8388608 bytes"), std::string::npos)
      << Log();

  // The bound is for the whole archive: members that fit one by one may not
  // together.
  const std::string part(600 * 1024, 'p');
  MakeDeflatedZip(Folder() / "Two.zip", {{"one", part}, {"two", part}});
  EXPECT_EQ(Extract("Two.zip"), "Error al descomprimir el archivo: AbbreviaError");
  EXPECT_EQ(Tree(Folder()), (std::set<std::string>{"small", "one"}));
}

TEST_F(UnzipBoundTest, ASettingOthersMayWriteIsNotBelieved) {
  SetLimitSetting("UnpackLimitMB=1", fs::perms(0666));
  MakeDeflatedZip(Folder() / "Big.zip", {{"zeros", std::string(8 << 20, '\0')}});
  EXPECT_EQ(Extract("Big.zip"), "");
  EXPECT_EQ(fs::file_size(Folder() / "zeros"), 8u << 20);

  // A bound given to the object wins over the setting.
  MakeDeflatedZip(Folder() / "Big.zip", {{"zeros2", std::string(8 << 20, '\0')}});
  Unzip unzip(4 << 20);
  std::string error;
  EXPECT_FALSE(unzip.Extract(Folder().string(), "Big.zip", error));
  EXPECT_FALSE(fs::exists(Folder() / "zeros2"));
}

}  // namespace
}  // namespace orvex
