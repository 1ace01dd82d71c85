#include "platform/trusted_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {
namespace fs = std::filesystem;
using test::TempRoot;
using test::WriteFile;

constexpr size_t kBound = 64;

uid_t NobodyUid() {
  const struct passwd* nobody = ::getpwnam("nobody");
  return nobody ? nobody->pw_uid : 65534;
}

struct Case {
  const char* what;
  std::function<void(const fs::path&)> make;  // puts something at the path
  TrustedFileStatus service;                  // judged by RootOrSelfRule()
  TrustedFileStatus anyone;                   // judged by TrustRule{}
  const char* why;                            // of the service's judgement
};

void Regular(const fs::path& p, const std::string& content, mode_t mode) {
  WriteFile(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Every kind of thing a user can leave in the shared folder, judged by the
// service's rule and by the rule of a user's own file. Reading never waits on
// a pipe: if it did, this test would not end.
TEST(TrustedFile, JudgesWhatLiesInThePlace) {
  ASSERT_EQ(::geteuid(), 0u) << "handing a file to another user needs root";
  using S = TrustedFileStatus;
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { Regular(p, "[A]\nk=1\n", 0644); }, S::kOk, S::kOk, ""},
      {"read-only file", [](const fs::path& p) { Regular(p, "x", 0400); }, S::kOk, S::kOk, ""},
      {"link to a trusted file",
       [](const fs::path& p) {
         Regular(p.parent_path() / "target", "x", 0644);
         fs::create_symlink(p.parent_path() / "target", p);
       },
       S::kLink, S::kLink, "es un enlace simbólico"},
      {"dangling link",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }, S::kLink,
       S::kLink, "es un enlace simbólico"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, S::kNotRegular,
       S::kNotRegular, "no es un archivo regular"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, S::kNotRegular,
       S::kNotRegular, "no es un archivo regular"},
      {"another user's file",
       [](const fs::path& p) {
         Regular(p, "x", 0644);
         ASSERT_EQ(::chown(p.c_str(), NobodyUid(), NobodyUid()), 0);
       },
       S::kWrongOwner, S::kOk, "pertenece a otro usuario"},
      {"group may write", [](const fs::path& p) { Regular(p, "x", 0664); }, S::kWritableByOthers,
       S::kOk, "otros usuarios pueden escribirlo"},
      {"others may write", [](const fs::path& p) { Regular(p, "x", 0646); }, S::kWritableByOthers,
       S::kOk, "otros usuarios pueden escribirlo"},
      {"missing", [](const fs::path&) {}, S::kMissing, S::kMissing, "No such file or directory"},
      {"missing folder", [](const fs::path&) {}, S::kMissing, S::kMissing, ""},
      {"too large", [](const fs::path& p) { Regular(p, std::string(kBound + 1, 'x'), 0644); },
       S::kTooLarge, S::kTooLarge, "supera el tamaño máximo de 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    const bool no_folder = std::string(c.what) == "missing folder";
    const fs::path file = no_folder ? root / "absent/Services.Ini" : root / "Services.Ini";
    c.make(file);
    const TrustedFileText service = ReadTrustedFile(file, RootOrSelfRule(), kBound);
    EXPECT_EQ(service.status, c.service);
    if (!no_folder) EXPECT_EQ(service.why, c.why);
    EXPECT_EQ(CheckTrustedFile(file, RootOrSelfRule()).status,
              c.service == S::kTooLarge ? S::kOk : c.service);
    const TrustedFileText anyone = ReadTrustedFile(file, TrustRule{}, kBound);
    EXPECT_EQ(anyone.status, c.anyone);
    if (service.ok()) EXPECT_EQ(service.text, test::ReadFile(file));
    if (!service.ok()) EXPECT_EQ(service.text, "");
  }
}

TEST(TrustedFile, ReadsAFileOfExactlyTheBoundAndAnEmptyOne) {
  TempRoot root;
  WriteFile(root / "full", std::string(kBound, 'x'));
  WriteFile(root / "empty", "");
  TrustedFileText full = ReadTrustedFile(root / "full", TrustRule{}, kBound);
  EXPECT_TRUE(full.ok());
  EXPECT_EQ(full.text.size(), kBound);
  TrustedFileText empty = ReadTrustedFile(root / "empty", RootOrSelfRule(), kBound);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.text, "");
}

TEST(TrustedFile, OwnersNamedByTheRule) {
  TempRoot root;
  const fs::path file = root / "f";
  WriteFile(file, "x");
  ASSERT_EQ(::chown(file.c_str(), NobodyUid(), NobodyUid()), 0);
  TrustRule nobody;
  nobody.owners = {NobodyUid()};
  EXPECT_TRUE(ReadTrustedFile(file, nobody, kBound).ok());
  EXPECT_EQ(RootOrSelfRule().owners, (std::vector<uid_t>{0, ::geteuid()}));
  EXPECT_TRUE(RootOrSelfRule().deny_group_other_write);
}

}  // namespace
}  // namespace orvex
