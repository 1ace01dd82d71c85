#include "platform/program_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::TempRoot;
using test::ThrowawayUser;
using test::WriteFile;

// The temporary root sits under /tmp (root's, sticky), so the folders above
// the fixture pass and each case changes one thing.
TEST(ProgramTrustTest, JudgesTheFileAndEveryFolderAbove) {
  TempRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    const char* why;  // empty: accepted
  } cases[] = {
      {"good", 0755, 0755, ""},
      {"group-writable", 0775, 0755, "otros usuarios pueden escribirlo"},
      {"world-writable", 0757, 0755, "otros usuarios pueden escribirlo"},
      {"not-executable", 0644, 0755, "no es ejecutable"},
      {"open-folder", 0755, 0777, "otros usuarios pueden escribir en la carpeta"},
      {"sticky-folder", 0755, 01777, ""},  // root's sticky folder, like /tmp
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = root / c.name;
    fs::create_directories(folder);
    chmod(folder.c_str(), c.folder_mode);
    fs::path program = folder / "prog";
    WriteFile(program, "#!/bin/sh\n");
    chmod(program.c_str(), c.file_mode);
    ProgramTrust trust = CheckProgramToRun(program, geteuid());
    EXPECT_EQ(trust.ok, std::string(c.why).empty()) << trust.why;
    EXPECT_NE(trust.why.find(c.why), std::string::npos) << trust.why;
  }
}

TEST(ProgramTrustTest, RefusesRelativeMissingAndNonRegular) {
  TempRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  EXPECT_FALSE(CheckProgramToRun("bin/prog", geteuid()).ok);
  EXPECT_FALSE(CheckProgramToRun(root / "missing", geteuid()).ok);
  fs::create_directories(root / "dir");
  EXPECT_EQ(CheckProgramToRun(root / "dir", geteuid()).why, "no es un archivo normal");
}

// A link is judged by what it leads to, and the answer names the real file.
TEST(ProgramTrustTest, ResolvesLinks) {
  TempRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  WriteFile(root / "real", "#!/bin/sh\n");
  chmod((root / "real").c_str(), 0755);
  fs::create_symlink(root / "real", root / "alias");
  ProgramTrust trust = CheckProgramToRun(root / "alias", geteuid());
  ASSERT_TRUE(trust.ok) << trust.why;
  EXPECT_EQ(trust.resolved, fs::canonical(root / "real"));
}

TEST(ProgramTrustTest, AnotherUsersFileIsRefused) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser other("pt");
  ASSERT_TRUE(other.ok());
  TempRoot root;
  fs::permissions(root.path(), fs::perms(0755));
  WriteFile(root / "prog", "#!/bin/sh\n");
  chmod((root / "prog").c_str(), 0755);
  ASSERT_EQ(chown((root / "prog").c_str(), other.uid(), other.gid()), 0);
  ProgramTrust trust = CheckProgramToRun(root / "prog", geteuid());
  EXPECT_FALSE(trust.ok);
  EXPECT_EQ(trust.why, "pertenece al usuario " + std::to_string(other.uid()));
  // The same file is the other user's own program to run.
  EXPECT_TRUE(CheckProgramToRun(root / "prog", other.uid()).ok);
}

}  // namespace
}  // namespace orvex
