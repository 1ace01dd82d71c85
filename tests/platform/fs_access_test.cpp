#include "platform/fs_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::TempRoot;
using test::ThrowawayUser;
using test::WriteFile;

class FsAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "top/inner");
    WriteFile(root_ / "top/inner/file.txt", "dentro");
    WriteFile(root_ / "outside.txt", "fuera");
    fs::create_symlink(root_ / "outside.txt", root_ / "top/link.txt");
    fs::create_directory_symlink(root_ / "top/inner", root_ / "top/linkdir");
    top_ = OpenFolder((root_ / "top").string());
  }
  TempRoot root_;
  UniqueFd top_;
};

TEST_F(FsAccessTest, OpenBeneathReachesOnlyWhatLiesBelowWithoutLinks) {
  struct Case {
    const char* path;
    int error;  // 0: opens
  } cases[] = {
      {"inner/file.txt", 0},
      {"link.txt", ELOOP},
      {"linkdir/file.txt", ELOOP},
      {"../outside.txt", EXDEV},
      {"inner/../../outside.txt", EXDEV},
      {"/etc/passwd", EXDEV},
      {"inner/missing.txt", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = OpenBeneath(top_.get(), c.path, O_RDONLY);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << strerror(errno);
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    if (fd >= 0) close(fd);
  }
}

TEST_F(FsAccessTest, OpenOrMakeLevelRefusesLinksAndPaths) {
  UniqueFd made = OpenOrMakeLevel(top_.get(), "nueva", true, 0700);
  EXPECT_TRUE(made.valid());
  struct stat st {};
  ASSERT_EQ(fstat(made.get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* bad : {"linkdir", "..", ".", "a/b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(OpenOrMakeLevel(top_.get(), bad, true, 0700), std::system_error);
  }
  EXPECT_THROW(OpenOrMakeLevel(top_.get(), "falta", false, 0700), std::system_error);
}

TEST(FsIdentityTest, OwnIdentityIsANoOp) {
  FsIdentity me = IdentityOfUid(geteuid());
  ScopedFsIdentity same(me);
  EXPECT_EQ(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))), geteuid());
}

// Root acting for a user gets what the user gets: a folder only root may
// write refuses the file, the user's own folder takes it and the file is the
// user's; other threads keep root's identity throughout.
TEST(FsIdentityTest, FileWorkRunsWithTheUsersRights) {
  if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
  ThrowawayUser user("fs");
  ASSERT_TRUE(user.ok());
  TempRoot root;
  fs::create_directories(root / "rootonly");
  fs::permissions(root.path(), fs::perms(0755));
  fs::permissions(root / "rootonly", fs::perms(0755));
  fs::create_directories(root / "mine");
  ASSERT_EQ(chown((root / "mine").c_str(), user.uid(), user.gid()), 0);

  UniqueFd folder = OpenFolder(root.path().string());
  // A thread that runs before the switch (a thread made during it would
  // start with the creating thread's identity, as clone copies it).
  std::promise<void> switched;
  std::promise<uid_t> seen;
  std::thread other([&] {
    switched.get_future().wait();
    seen.set_value(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))));
  });
  {
    ScopedFsIdentity as_user(IdentityOfUid(user.uid()));
    EXPECT_EQ(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))), user.uid());
    int fd = OpenBeneath(folder.get(), "rootonly/x.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    fd = OpenBeneath(folder.get(), "mine/x.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    switched.set_value();
    EXPECT_EQ(seen.get_future().get(), 0u);
  }
  other.join();
  EXPECT_EQ(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))), 0u);
  struct stat st {};
  ASSERT_EQ(stat((root / "mine/x.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  // Root's rights are back.
  int fd = OpenBeneath(folder.get(), "rootonly/y.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace orvex
