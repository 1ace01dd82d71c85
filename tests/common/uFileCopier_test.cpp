#include "common/uFileCopier.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ui_interface.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

struct Files {
  test::TempRoot root;
  std::string source = (root / "origen/Prog.exe").string();
  std::string destination = (root / "destino/Prog.exe").string();
  std::string CopyFailed() const {
    return "No se pudo copiar el archivo " + source + " a " + destination;
  }
};

void SetMode(const std::string& file, mode_t mode) { ASSERT_EQ(chmod(file.c_str(), mode), 0); }

// A socket file: it exists and is no folder, but cannot be opened for reading.
void MakeSocketFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(s);
}

mode_t ModeOf(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A copier as the service uses it: no dialogs, no exceptions.
TFileCopier Quiet() {
  TFileCopier copier;
  copier.show_dialogs = false;
  copier.raise_on_failure = false;
  return copier;
}

TEST(TFileCopierTest, FieldsStartAsDocumented) {
  TFileCopier copier;
  EXPECT_TRUE(copier.show_dialogs);
  EXPECT_TRUE(copier.overwrite);
  EXPECT_EQ(copier.last_error, "");
  EXPECT_FALSE(copier.replace_read_only);
  EXPECT_TRUE(copier.raise_on_failure);
  EXPECT_EQ(copier.backup_file, "");
}

TEST(TFileCopierTest, CopiesWithoutDialogs) {
  struct Case {
    const char* what;
    bool source_exists;
    const char* destination_before;  // nullptr: no destination
    mode_t destination_mode;
    bool overwrite;
    bool replace_read_only;
    bool move;
    bool ok;
  };
  const Case cases[] = {
      {"plain copy", true, nullptr, 0644, true, false, false, true},
      {"replaces a writable destination", true, "viejo", 0644, true, false, false, true},
      {"read-only replaced in a second attempt", true, "viejo", 0444, true, true, false, true},
      {"read-only without leave fails at once", true, "viejo", 0444, true, false, false, false},
      {"existing destination without overwrite", true, "viejo", 0644, false, false, false, false},
      {"missing destination without overwrite", true, nullptr, 0644, false, false, false, true},
      {"move deletes the source", true, nullptr, 0644, true, false, true, true},
      {"failed move keeps the source", true, "viejo", 0444, true, false, true, false},
      {"missing source", false, nullptr, 0644, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f;
    if (c.source_exists) WriteFile(f.source, "nuevo");
    fs::create_directories(fs::path(f.destination).parent_path());
    if (c.destination_before) {
      WriteFile(f.destination, c.destination_before);
      SetMode(f.destination, c.destination_mode);
    }
    TFileCopier copier = Quiet();
    copier.overwrite = c.overwrite;
    copier.replace_read_only = c.replace_read_only;

    EXPECT_EQ(copier.Copy(f.source, f.destination, c.move), c.ok);

    // A success keeps the message of a failed first attempt.
    EXPECT_EQ(copier.last_error, c.ok && !c.replace_read_only ? "" : f.CopyFailed());
    if (c.ok) {
      EXPECT_EQ(ReadFile(f.destination), "nuevo");
    }
    if (!c.ok && c.destination_before) {
      EXPECT_EQ(ReadFile(f.destination), c.destination_before);
    }
    if (c.source_exists) {
      EXPECT_EQ(fs::exists(f.source), !(c.move && c.ok));
    }
  }
}

TEST(TFileCopierTest, GivesAFixedModeAndKeepsTheModificationTime) {
  // The source's own bits never carry over: a program anyone may write must
  // not become an installed program anyone may write.
  const std::pair<mode_t, mode_t> modes[] = {
      {0750, 0755}, {0777, 0755}, {04755, 0755}, {0100, 0755}, {0600, 0644}, {0666, 0644}};
  for (const auto& [source_mode, installed] : modes) {
    SCOPED_TRACE(source_mode);
    Files f;
    WriteFile(f.source, "programa");
    SetMode(f.source, source_mode);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.source.c_str(), times, 0), 0);
    WriteFile(f.destination, "viejo");

    ASSERT_TRUE(Quiet().Copy(f.source, f.destination, false));

    struct stat st;
    ASSERT_EQ(stat(f.destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, installed);
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // Nothing is left behind in the destination's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(f.destination).parent_path()),
                            fs::directory_iterator()),
              1);
  }
}

TEST(TFileCopierTest, CopyingAFileOntoItselfFailsAndKeepsIt) {
  Files f;
  WriteFile(f.source, "contenido");
  std::string link = (f.root / "enlace").string();
  fs::create_hard_link(f.source, link);
  for (const std::string& destination : {f.source, link}) {
    TFileCopier copier = Quiet();
    EXPECT_FALSE(copier.Copy(f.source, destination, false));
    EXPECT_EQ(copier.last_error, "No se pudo copiar el archivo " + f.source + " a " + destination);
    EXPECT_EQ(ReadFile(f.source), "contenido");
  }
}

TEST(TFileCopierTest, RaisesTheLastErrorWhenAsked) {
  Files f;
  TFileCopier copier;
  copier.show_dialogs = false;
  try {
    copier.Copy(f.source, f.destination, false);
    FAIL() << "no exception";
  } catch (const FileCopierError& e) {
    EXPECT_EQ(std::string(e.what()), f.CopyFailed());
  }
}

TEST(TFileCopierTest, AsksTheUserByTheFirstCauseThatApplies) {
  const std::vector<UiAnswer> retry_cancel = {UiAnswer::kRetry, UiAnswer::kCancel};
  const std::vector<UiAnswer> yes_no = {UiAnswer::kYes, UiAnswer::kNo, UiAnswer::kCancel,
                                        UiAnswer::kYesToAll};
  enum Setup { kNoSource, kNoDestinationFolder, kReadOnly, kExisting };
  struct Case {
    const char* what;
    Setup setup;
    bool replace_read_only;
    std::vector<UiAnswer> answers;
    bool ok;
    std::vector<std::string> questions;  // "%s" is the source, "%d" the destination
    std::vector<UiAnswer> buttons;
  };
  const Case cases[] = {
      {"missing source, cancel", kNoSource, false, {UiAnswer::kCancel}, false,
       {"No se encontró el archivo de origen (%s)."}, retry_cancel},
      {"missing destination, retry then cancel", kNoDestinationFolder, false,
       {UiAnswer::kRetry, UiAnswer::kCancel}, false,
       {"No se pudo copiar el archivo %s a %d.", "No se pudo copiar el archivo %s a %d."},
       retry_cancel},
      {"read-only, yes", kReadOnly, false, {UiAnswer::kYes}, true,
       {"El archivo %d es de sólo lectura. ¿Desea reemplazarlo?"}, yes_no},
      {"read-only, no", kReadOnly, false, {UiAnswer::kNo}, false,
       {"El archivo %d es de sólo lectura. ¿Desea reemplazarlo?"}, yes_no},
      {"read-only with leave, no question", kReadOnly, true, {}, true, {}, {}},
      {"in use, cancel", kExisting, false, {UiAnswer::kCancel}, false,
       {"No se pudo copiar el archivo %s a %d. Verifique que el archivo de destino no esté en "
        "uso."},
       retry_cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f;
    if (c.setup != kNoSource) WriteFile(f.source, "nuevo");
    if (c.setup == kReadOnly || c.setup == kExisting) {
      WriteFile(f.destination, "viejo");
      if (c.setup == kReadOnly) SetMode(f.destination, 0444);
    }
    ScriptedUi ui(c.answers);
    TFileCopier copier(ui);
    copier.raise_on_failure = false;
    copier.replace_read_only = c.replace_read_only;
    copier.overwrite = c.setup != kExisting;

    EXPECT_EQ(copier.Copy(f.source, f.destination, false), c.ok);

    ASSERT_EQ(ui.Log().size(), c.questions.size());
    for (size_t i = 0; i < c.questions.size(); ++i) {
      std::string expected = c.questions[i];
      for (auto [mark, path] : {std::pair{"%s", f.source}, std::pair{"%d", f.destination}}) {
        if (size_t at = expected.find(mark); at != std::string::npos) expected.replace(at, 2, path);
      }
      EXPECT_EQ(ui.Log()[i].text, expected);
      EXPECT_EQ(ui.Log()[i].buttons, c.buttons);
    }
    EXPECT_EQ(ui.Pending(), 0u);
    if (c.ok) {
      EXPECT_EQ(ReadFile(f.destination), "nuevo");
    }
  }
}

TEST(TFileCopierTest, YesToAllLeavesReadOnlyReplacementOn) {
  Files f;
  WriteFile(f.source, "nuevo");
  WriteFile(f.destination, "viejo");
  SetMode(f.destination, 0444);
  ScriptedUi ui({UiAnswer::kYesToAll});
  TFileCopier copier(ui);
  EXPECT_TRUE(copier.Copy(f.source, f.destination, false));
  EXPECT_TRUE(copier.replace_read_only);
}

TEST(TFileCopierTest, WithoutAUserTheFailureStands) {
  Files f;
  WriteFile(f.source, "nuevo");
  WriteFile(f.destination, "viejo");
  SetMode(f.destination, 0444);
  HeadlessUi ui;
  TFileCopier copier(ui);
  copier.raise_on_failure = false;
  EXPECT_FALSE(copier.Copy(f.source, f.destination, false));
  EXPECT_EQ(ReadFile(f.destination), "viejo");
  EXPECT_EQ(ModeOf(f.destination), 0444u);
}

TEST(TFileCopierTest, BackupAndCopyKeepsTheOldFileAsBak) {
  Files f;
  WriteFile(f.source, "nuevo");
  WriteFile(f.destination, "viejo");
  std::string backup = (f.root / "destino/Prog.BAK").string();
  WriteFile(backup, "más viejo");
  TFileCopier copier = Quiet();

  EXPECT_TRUE(copier.BackupAndCopy(f.source, f.destination, true));

  EXPECT_EQ(copier.backup_file, backup);
  EXPECT_EQ(ReadFile(f.destination), "nuevo");
  EXPECT_EQ(ReadFile(backup), "viejo");
  EXPECT_FALSE(fs::exists(f.source));
}

TEST(TFileCopierTest, BackupAndCopyWithoutExtensionAppendsBak) {
  test::TempRoot root;
  std::string source = (root / "nuevo/OvSysInfo").string();
  std::string destination = (root / "bin.d/OvSysInfo").string();
  WriteFile(source, "nuevo");
  WriteFile(destination, "viejo");
  TFileCopier copier = Quiet();
  EXPECT_TRUE(copier.BackupAndCopy(source, destination, false));
  EXPECT_EQ(copier.backup_file, destination + ".BAK");
  EXPECT_EQ(ReadFile(destination + ".BAK"), "viejo");
}

TEST(TFileCopierTest, BackupAndCopyFailures) {
  enum Setup { kNoDestination, kNoSource, kCopyFails, kOntoItself, kDestinationIsBak };
  struct Case {
    const char* what;
    Setup setup;
    std::string (*error)(const std::string& source, const std::string& destination);
  };
  const Case cases[] = {
      {"destination missing", kNoDestination,
       [](const std::string&, const std::string& d) { return "No existe el archivo " + d; }},
      {"source missing", kNoSource,
       [](const std::string& s, const std::string&) { return "No existe el archivo " + s; }},
      {"copy fails, backup renamed back", kCopyFails,
       [](const std::string& s, const std::string& d) {
         return "No se pudo copiar el archivo " + s + " a " + d;
       }},
      {"onto itself, backup renamed back", kOntoItself,
       [](const std::string& s, const std::string& d) {
         return "No se pudo copiar el archivo " + s + " a " + d;
       }},
      {"destination named like its backup", kDestinationIsBak,
       [](const std::string&, const std::string& d) {
         return "No es posible renombrar el archivo " + d + " a " + d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f;
    std::string source = f.source;
    std::string destination = c.setup == kDestinationIsBak ? (f.root / "destino/Prog.BAK").string()
                                                           : f.destination;
    if (c.setup == kOntoItself) source = destination;
    if (c.setup == kCopyFails) MakeSocketFile(source);
    else if (c.setup != kNoSource) WriteFile(source, "nuevo");
    if (c.setup != kNoDestination) WriteFile(destination, "viejo");
    TFileCopier copier = Quiet();

    EXPECT_FALSE(copier.BackupAndCopy(source, destination, true));

    EXPECT_EQ(copier.last_error, c.error(source, destination));
    EXPECT_EQ(copier.backup_file, "");
    if (c.setup != kNoDestination) {
      EXPECT_EQ(ReadFile(destination), "viejo");
    }
    if (c.setup != kDestinationIsBak) {
      EXPECT_FALSE(fs::exists(f.root / "destino/Prog.BAK"));
    }
  }
}

TEST(TFileCopierTest, BackupAndCopyRaisesWhenAsked) {
  Files f;
  WriteFile(f.source, "nuevo");
  TFileCopier copier;
  copier.show_dialogs = false;
  EXPECT_THROW(copier.BackupAndCopy(f.source, f.destination, false), FileCopierError);
  EXPECT_EQ(copier.last_error, "No existe el archivo " + f.destination);
}

}  // namespace
}  // namespace orvex
