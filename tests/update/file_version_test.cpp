// The version note: stamped into the programs we build, read back from any
// file, and absent (no version) from everything else, however broken.
#include "update/file_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_root.h"
#include "tests/support/version_file.h"

namespace orvex::test {
namespace {

// The project's version, as CMake writes it into the note, in four fields.
std::string ProjectVersion() {
  std::string version = ORVEX_PROJECT_VERSION;
  int dots = 0;
  for (char c : version) dots += c == '.';
  for (; dots < 3; ++dots) version += ".0";
  return version;
}

TEST(FileVersionTest, OurBuiltProgramsCarryTheProjectVersion) {
  for (const char* program : {"OvSysInfo", "ovreg", "ovsysinfo-call", "OvSysinfoRestarter"}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(std::filesystem::exists(BinPath(program)));
    EXPECT_EQ(ReadFileVersion(BinPath(program)), ProjectVersion());
  }
}

TEST(FileVersionTest, FilesWithoutTheNoteHaveNoVersion) {
  TempRoot root;
  WriteFile(root / "plano.txt", "no soy un programa\n");
  WriteFile(root / "vacio", "");
  std::filesystem::create_directories(root / "carpeta");
  mkfifo((root / "tubo").c_str(), 0600);
  EXPECT_EQ(ReadFileVersion(root / "plano.txt"), "");
  EXPECT_EQ(ReadFileVersion(root / "vacio"), "");
  EXPECT_EQ(ReadFileVersion(root / "no-existe"), "");
  EXPECT_EQ(ReadFileVersion(root / "carpeta"), "");
  EXPECT_EQ(ReadFileVersion(root / "tubo"), "");  // refused at once, never waited on
  // A program of the system that our build did not stamp.
  EXPECT_EQ(ReadFileVersion("/bin/sh"), "");
}

TEST(FileVersionTest, ReadsTheFourNumbersOfAnyStampedFile) {
  TempRoot root;
  for (const char* version : {"8.91.0.123", "0.0.0.0", "65535.1.2.4000000000"}) {
    WriteVersionedFile(root / "p", version);
    EXPECT_EQ(ReadFileVersion(root / "p"), version);
  }
}

// Prefixes of a real program cut before its note, every prefix of a small
// stamped file, and files whose
// headers point past their end, read as "no version" without a crash.
TEST(FileVersionTest, TruncatedAndLyingFilesReadAsNoVersion) {
  TempRoot root;
  const std::string program = ReadFile(BinPath("ovreg"));
  ASSERT_GT(program.size(), 8192u);
  // Cut before its note (which lies within the first page).
  for (size_t length : {size_t{3}, size_t{16}, size_t{63}, size_t{64}, size_t{200}}) {
    WriteFile(root / "corto", program.substr(0, length));
    EXPECT_EQ(ReadFileVersion(root / "corto"), "") << length;
  }
  const std::string small = VersionedElf("1.2.3.4");
  for (size_t length = 0; length < small.size(); ++length) {
    WriteFile(root / "corto", small.substr(0, length));
    EXPECT_EQ(ReadFileVersion(root / "corto"), "") << length;
  }
  std::string lying = small;
  lying[0x20] = '\xF0';  // program headers far past the end
  WriteFile(root / "miente", lying);
  EXPECT_EQ(ReadFileVersion(root / "miente"), "");
  lying = small;
  lying[120] = '\x7F';  // the note's name size beyond the block
  WriteFile(root / "miente", lying);
  EXPECT_EQ(ReadFileVersion(root / "miente"), "");
  lying = small;
  lying[120 + 8] = 2;  // another note type
  WriteFile(root / "miente", lying);
  EXPECT_EQ(ReadFileVersion(root / "miente"), "");
  // The reader of bytes in memory agrees with the reader of files.
  EXPECT_EQ(ReadFileVersionBytes(small), "1.2.3.4");
  EXPECT_EQ(ReadFileVersionBytes(program), ProjectVersion());
  EXPECT_EQ(ReadFileVersionBytes(lying), "");
  EXPECT_EQ(ReadFileVersionBytes(small.substr(0, 100)), "");
}

}  // namespace
}  // namespace orvex::test
