#include "common/USharedMem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/state_root.h"
#include "tests/support/forked_holder.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::ForkedHolder;

constexpr int32_t kSize = 64;

// The blocks a holder keeps until it leaves.
std::vector<std::unique_ptr<TSharedMemory>> held_by_child;

std::unique_ptr<TSharedMemory> Open(const std::string& name, int32_t size = kSize) {
  auto block = std::make_unique<TSharedMemory>();
  block->SetBlockName(name);
  block->SetBlockSize(size);
  return block;
}

// A child process holding `names`; its report has "1" or "0" per block,
// whether it existed.
std::unique_ptr<ForkedHolder> HolderOf(std::vector<std::string> names, int gate = -1) {
  return std::make_unique<ForkedHolder>(
      [names] {
        std::string existed;
        for (const std::string& name : names) {
          held_by_child.push_back(Open(name));
          existed += held_by_child.back()->BlockExists() ? "1" : "0";
        }
        return existed;
      },
      [] { held_by_child.clear(); }, gate);
}

fs::path MarkerFile(const std::string& name) { return UserRuntimeDir() / MarkerFileName(name); }

std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(SharedMemoryTest, BlockExistsWhileAnotherProcessHoldsTheName) {
  enum class Then { kHolds, kLeaves, kIsKilled };
  struct Case {
    const char* name;
    std::vector<std::string> held;
    Then then;
    bool exists;
  } cases[] = {
      {"nobody holds it", {}, Then::kHolds, false},
      {"another process holds it", {"Local\\A"}, Then::kHolds, true},
      {"another process holds it among others", {"Local\\B", "Local\\A"}, Then::kHolds, true},
      {"another name is held", {"Local\\B"}, Then::kHolds, false},
      {"a name differing in case is held", {"Local\\a"}, Then::kHolds, false},
      {"the name without its namespace is held", {"A"}, Then::kHolds, true},
      {"the name in another namespace is held", {"Global\\A"}, Then::kHolds, false},
      {"its holder left", {"Local\\A"}, Then::kLeaves, false},
      {"its holder was killed", {"Local\\A"}, Then::kIsKilled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    auto holder = HolderOf(c.held);
    ASSERT_EQ(holder->Report(), std::string(c.held.size(), '0'));
    if (c.then == Then::kLeaves) {
      EXPECT_EQ(holder->Leave(), 0);
    } else if (c.then == Then::kIsKilled) {
      holder->Kill();
    }
    EXPECT_EQ(Open("Local\\A")->BlockExists(), c.exists);
  }
}

TEST(SharedMemoryTest, TheBlockLastsWhileAnyHolderLives) {
  test::TempRoot root;
  auto first = HolderOf({"Local\\A"});
  ASSERT_EQ(first->Report(), "0");
  auto second = HolderOf({"Local\\A"});
  ASSERT_EQ(second->Report(), "1");
  first->Kill();
  EXPECT_TRUE(Open("Local\\A")->BlockExists());
  EXPECT_EQ(second->Leave(), 0);
  EXPECT_FALSE(Open("Local\\A")->BlockExists());
}

TEST(SharedMemoryTest, TwoObjectsOfOneProcessAreTwoHolders) {
  test::TempRoot root;
  auto first = Open("Local\\A");
  EXPECT_FALSE(first->BlockExists());
  auto second = Open("Local\\A");
  EXPECT_TRUE(second->BlockExists());
  first.reset();
  EXPECT_TRUE(Open("Local\\A")->BlockExists());
}

TEST(SharedMemoryTest, AnExistingBlockIsOpenedNotMadeAgain) {
  test::TempRoot root;
  auto holder = HolderOf({"Local\\A"});
  ASSERT_EQ(holder->Report(), "0");
  struct stat before, after;
  ASSERT_EQ(stat(MarkerFile("Local\\A").c_str(), &before), 0);
  EXPECT_EQ(before.st_size, kSize);
  EXPECT_EQ(before.st_mode & 07777, 0600u);
  auto mine = Open("Local\\A", 4096);
  EXPECT_TRUE(mine->BlockExists());
  ASSERT_EQ(stat(MarkerFile("Local\\A").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, kSize);  // the first holder sized it
}

TEST(SharedMemoryTest, ChangingNameOrSizeOpensTheBlockAgain) {
  test::TempRoot root;
  auto holder = HolderOf({"Local\\A"});
  ASSERT_EQ(holder->Report(), "0");
  TSharedMemory block;
  block.SetBlockName("Local\\B");
  EXPECT_FALSE(block.BlockExists());
  EXPECT_FALSE(fs::exists(MarkerFile("Local\\B"))) << "opened without a size";
  block.SetBlockSize(kSize);
  EXPECT_FALSE(block.BlockExists());
  EXPECT_TRUE(fs::exists(MarkerFile("Local\\B")));
  block.SetBlockName("Local\\A");
  EXPECT_TRUE(block.BlockExists());
  EXPECT_FALSE(fs::exists(MarkerFile("Local\\B"))) << "the last holder removes its file";
  holder->Kill();
  EXPECT_TRUE(block.BlockExists()) << "says what it found when it opened";
  block.SetBlockSize(2 * kSize);
  EXPECT_FALSE(block.BlockExists());
  block.SetBlockSize(0);
  EXPECT_FALSE(block.BlockExists());
  EXPECT_EQ(block.BlockName(), "Local\\A");
  EXPECT_EQ(block.BlockSize(), 0);
}

TEST(SharedMemoryTest, FilesGoWithTheLastHolderAndAKilledOneLeavesAFileThatCountsAsAbsent) {
  test::TempRoot root;
  Open("Local\\A");
  EXPECT_EQ(FilesIn(UserRuntimeDir()), std::set<std::string>{"markers.guard"});
  auto holder = HolderOf({"Local\\A"});
  ASSERT_EQ(holder->Report(), "0");
  holder->Kill();
  EXPECT_TRUE(fs::exists(MarkerFile("Local\\A")));
  EXPECT_FALSE(Open("Local\\A")->BlockExists());
  EXPECT_FALSE(fs::exists(MarkerFile("Local\\A")));
}

TEST(SharedMemoryTest, FileNamesEncodeEveryByteThatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"Local\\VELMO_CLIENT", "marker-VELMO_CLIENT"},
      {"VELMO_CLIENT", "marker-VELMO_CLIENT"},
      {"Local\\VELMO_CLIENT_ORVEX\\ANA-2", "marker-VELMO_CLIENT_ORVEX%5CANA-2"},
      {"Global\\VELMO_CLIENT", "marker-Global%5CVELMO_CLIENT"},
      {"local\\VELMO_CLIENT", "marker-local%5CVELMO_CLIENT"},
      {"Local\\..", "marker-%2E%2E"},
      {"..", "marker-%2E%2E"},
      {"../../etc/passwd", "marker-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
      {"a b%\n\x01", "marker-a%20b%25%0A%01"},
      {"\xC3\xB1", "marker-%C3%B1"},
      {"", "marker-"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkerFileName(c.name), c.file) << c.name;
  // Too long to encode within a file name: its digest instead.
  const std::string fits(NAME_MAX - 7, 'x');
  EXPECT_EQ(MarkerFileName(fits), "marker-" + fits);
  const std::string digested = MarkerFileName(fits + "x");
  EXPECT_THAT(digested, ::testing::MatchesRegex("marker=[0-9A-F]{64}"));
  EXPECT_NE(MarkerFileName(fits + "y"), digested);
}

TEST(SharedMemoryTest, NoNameLeavesTheRuntimeFolder) {
  test::TempRoot root;
  const std::vector<std::string> names = {"Local\\..\\..\\..\\x",
                                          "../../../../x",
                                          "/x",
                                          ".",
                                          "..",
                                          "a/b",
                                          "\n",
                                          "ñ",
                                          "Local\\VELMO_CLIENT_" + std::string(300, '\\')};
  std::vector<std::unique_ptr<TSharedMemory>> blocks;
  for (const std::string& name : names) blocks.push_back(Open(name));
  std::set<std::string> expected = {"markers.guard"};
  for (const std::string& name : names) expected.insert(MarkerFileName(name));
  EXPECT_EQ(FilesIn(UserRuntimeDir()), expected);
  // Nothing else anywhere in the root: only the runtime folder and its levels.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_directory()) continue;
    EXPECT_EQ(entry.path().parent_path(), UserRuntimeDir()) << entry.path();
  }
}

TEST(SharedMemoryTest, PlantedLinksAndUnsafeFoldersAreRefused) {
  test::TempRoot root;
  Open("Local\\A");  // makes the runtime folder
  const fs::path bait = root / "bait";
  test::WriteFile(bait, "intacto");
  fs::create_symlink(bait, MarkerFile("Local\\A"));
  try {
    Open("Local\\A");
    ADD_FAILURE() << "opened through a link";
  } catch (const ESharedMemory& e) {
    EXPECT_EQ(std::string(e.what()),
              "No se pudo manejar la creación del archivo de mapeo (Error: " +
                  std::to_string(ELOOP) + " - " + std::strerror(ELOOP) + ")");
  }
  EXPECT_EQ(test::ReadFile(bait), "intacto");

  chmod(UserRuntimeDir().c_str(), 0755);
  try {
    Open("Local\\B");
    ADD_FAILURE() << "accepted a folder others can read";
  } catch (const ESharedMemory& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "No se pudo manejar la creación del archivo de mapeo (Error: " + std::to_string(EACCES) +
            " - Carpeta de ejecución no segura: " + UserRuntimeDir().string() + ")");
  }
  chmod(UserRuntimeDir().c_str(), 0700);

  const fs::path moved = UserRuntimeDir().parent_path() / "moved";
  fs::rename(UserRuntimeDir(), moved);
  fs::create_directory_symlink(moved, UserRuntimeDir());
  EXPECT_THROW(Open("Local\\B"), ESharedMemory) << "a linked folder";
}

TEST(SharedMemoryTest, OfStartersReleasedAtOnceExactlyOneFindsTheBlockNew) {
  test::TempRoot root;
  // Each round is a fresh race; a wrong decision shows only in some of them.
  constexpr int kStarters = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<std::unique_ptr<ForkedHolder>> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.push_back(HolderOf({"Local\\A" + std::to_string(round)}, gate[0]));
    }
    ASSERT_EQ(write(gate[1], std::string(kStarters, 'x').data(), kStarters), kStarters);
    close(gate[0]);
    close(gate[1]);
    std::string reports;
    for (auto& starter : starters) reports += starter->Report();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '0'), 1) << reports;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '1'), kStarters - 1) << reports;
  }
}

}  // namespace
}  // namespace orvex
