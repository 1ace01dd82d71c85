#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::TempRoot;
using test::WriteFile;

class IniFileTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& content) {
    fs::path file = root_ / "data/Test.Ini";
    WriteFile(file, content);
    return file;
  }
  TempRoot root_;
};

struct ReadCase {
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  const char* expected;  // with default "DEF"
};

TEST_F(IniFileTest, ReadsWithThePlatformRules) {
  const ReadCase cases[] = {
      {"names without case", "[Global]\nDebug_Activo=1\n", "GLOBAL", "debug_activo", "1"},
      {"first section wins", "[A]\nx=1\n[a]\nk=2\n", "A", "k", "DEF"},
      {"first key wins", "[A]\nk=1\nK=2\n", "a", "k", "1"},
      {"names and values trimmed", "  [ A ]  \n  k  =  v w  \n", "A", "K", "v w"},
      {"quotes kept", "[A]\nArchivo_Texto_Identacion=\" \"\n", "A", "Archivo_Texto_Identacion", "\" \""},
      {"comment is no key", "[A]\n;k=1\nk=2\n", "A", "k", "2"},
      {"key before any section ignored", "k=1\n[A]\n", "A", "k", "DEF"},
      {"value holding =", "[A]\nk=a=b\n", "A", "k", "a=b"},
      {"empty value", "[A]\nk=\n", "A", "k", ""},
      {"CRLF line ends", "[A]\r\nk=v\r\n", "A", "k", "v"},
      {"byte-order mark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
      {"no final line end", "[A]\nk=v", "A", "k", "v"},
      {"Latin-1 key", "[GLOBAL]\nArchivo_Texto_Tama\xF1o_Maximo=2048\n", "Global",
       "Archivo_Texto_Tamaño_Maximo", "2048"},
      {"UTF-8 key", "[GLOBAL]\nArchivo_Texto_Tamaño_Maximo=2048\n", "Global",
       "ARCHIVO_TEXTO_TAMAÑO_MAXIMO", "2048"},
      {"section header padded as in the help block",
       "****\n                           [LogFileHelp]\n** [GLOBAL] **\n", "LogFileHelp", "** [GLOBAL] **",
       "DEF"},
      {"missing section", "[A]\nk=v\n", "B", "k", "DEF"},
  };
  for (const ReadCase& c : cases) {
    IniFile ini(Write(c.content));
    EXPECT_TRUE(ini.Ok()) << c.what;
    EXPECT_EQ(ini.ReadString(c.section, c.key, "DEF"), c.expected) << c.what;
  }
}

TEST_F(IniFileTest, ReadsNumbersAndBooleans) {
  IniFile ini(Write("[A]\nn=12\nbad=abc\npad= 7 \nneg=-3\nzero=0\none=1\n"));
  EXPECT_EQ(ini.ReadInteger("A", "n", 5), 12);
  EXPECT_EQ(ini.ReadInteger("A", "bad", 5), 5);
  EXPECT_EQ(ini.ReadInteger("A", "pad", 5), 7);
  EXPECT_EQ(ini.ReadInteger("A", "neg", 5), -3);
  EXPECT_EQ(ini.ReadInteger("A", "missing", 5), 5);
  EXPECT_FALSE(ini.ReadBool("A", "zero", true));
  EXPECT_TRUE(ini.ReadBool("A", "one", false));
  EXPECT_TRUE(ini.ReadBool("A", "bad", true));
  EXPECT_FALSE(ini.ReadBool("A", "missing", false));
}

TEST_F(IniFileTest, MissingFileReadsEmptyAndSavesNew) {
  fs::path file = root_ / "New.Ini";
  IniFile ini(file);
  EXPECT_TRUE(ini.Ok());
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.Text(), "");
  ini.WriteInteger("SysInfoService", "RefreshServicesTime", 300);
  ini.WriteBool("SysInfoService", "Flag", true);
  ini.Save();
  EXPECT_EQ(ReadFile(file), "[SysInfoService]\nRefreshServicesTime=300\nFlag=1\n");
}

TEST_F(IniFileTest, WritesKeepCommentsAndOrder) {
  fs::path file = Write("; head\r\n[A]\r\n; note\r\nKey = 1\r\n\r\n[B]\r\nx=1\r\n");
  IniFile ini(file);
  ini.WriteString("a", "KEY", "2");
  ini.WriteString("A", "new", "3");
  ini.WriteString("C", "z", " 4 ");
  EXPECT_EQ(ini.ReadString("A", "key"), "2");
  EXPECT_EQ(ini.ReadString("C", "Z"), "4");
  ini.Save();
  EXPECT_EQ(ReadFile(file), "; head\n[A]\n; note\nKey=2\nnew=3\n\n[B]\nx=1\n[C]\nz= 4 \n");
  IniFile again(file);
  EXPECT_EQ(again.Text(), ReadFile(file));
}

TEST_F(IniFileTest, ListsAndDeletes) {
  IniFile ini(Write("[A]\nk1=a\n;c\nK2 = b\nk1=x\n[B]\n[a]\nk3=c\n"));
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ini.ReadSection("a"), (std::vector<std::string>{"k1", "K2"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ini.ReadSectionValues("A"), (Pairs{{"k1", "a"}, {"K2", "b"}}));
  EXPECT_TRUE(ini.SectionExists("b"));
  EXPECT_TRUE(ini.ValueExists("A", "k2"));
  EXPECT_FALSE(ini.ValueExists("A", "k3"));

  ini.DeleteKey("A", "K1");
  EXPECT_EQ(ini.ReadSection("A"), (std::vector<std::string>{"K2"}));
  ini.EraseSection("a");
  EXPECT_EQ(ini.Text(), "[B]\n");
}

TEST_F(IniFileTest, SetTextReplacesEverything) {
  IniFile ini(Write("[A]\nk=1\n"));
  ini.SetText("[GLOBAL]\r\nDebug_Activo=1\r\n\r\n");
  EXPECT_EQ(ini.ReadString("global", "debug_activo"), "1");
  EXPECT_EQ(ini.Text(), "[GLOBAL]\nDebug_Activo=1\n\n");
}

TEST_F(IniFileTest, Latin1LineIsSavedAsUtf8) {
  fs::path file = Write("[GLOBAL]\nArchivo_Texto_Tama\xF1o_Maximo=1024\nNombre=Jos\xE9\n");
  IniFile ini(file);
  EXPECT_EQ(ini.ReadString("GLOBAL", "Nombre"), "José");
  ini.Save();
  EXPECT_EQ(ReadFile(file), "[GLOBAL]\nArchivo_Texto_Tamaño_Maximo=1024\nNombre=José\n");
}

TEST_F(IniFileTest, RefusesNamesAndValuesThatBreakTheFile) {
  IniFile ini(root_ / "x.ini");
  EXPECT_THROW(ini.WriteString("A", "k=x", "v"), IniError);
  EXPECT_THROW(ini.WriteString("A", "[k", "v"), IniError);
  EXPECT_THROW(ini.WriteString("A", " ", "v"), IniError);
  EXPECT_THROW(ini.WriteString("A]", "k", "v"), IniError);
  EXPECT_THROW(ini.WriteString("A", "k", "v\n[B]"), IniError);
  EXPECT_EQ(ini.Text(), "");
  try {
    ini.WriteString("A", "k", "a\r\nb");
    FAIL();
  } catch (const IniError& e) {
    EXPECT_EQ(std::string(e.what()), "El valor de la clave k del archivo \"" + (root_ / "x.ini").string() +
                                         "\" contiene un salto de línea");
  }
}

TEST_F(IniFileTest, SaveKeepsTheFileModeAndLeavesNoTemporaryFile) {
  fs::path file = Write("[A]\nk=1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  IniFile ini(file);
  ini.WriteString("A", "k", "2");
  ini.Save();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(file), "[A]\nk=2\n");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "Test.Ini");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(IniFileTest, SaveOverALinkOrAnotherUsersFileGetsNewFileBits) {
  mode_t previous = ::umask(022);
  fs::path target = root_ / "target.ini";
  WriteFile(target, "[A]\nk=1\n");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  fs::path link = root_ / "data/Link.Ini";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  fs::path foreign = Write("[A]\nk=1\n");
  ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
  bool chowned = ::geteuid() == 0 && ::chown(foreign.c_str(), 3999999, 3999999) == 0;

  for (const fs::path& file : {link, foreign}) {
    if (file == foreign && !chowned) continue;  // only root can hand a file to someone else
    IniFile ini(file);
    ini.WriteString("A", "k", "2");
    ini.Save();
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    EXPECT_EQ(st.st_uid, ::geteuid()) << file;
    EXPECT_EQ(ReadFile(file), "[A]\nk=2\n");
  }
  EXPECT_EQ(ReadFile(target), "[A]\nk=1\n");
  ::umask(previous);
}

TEST_F(IniFileTest, SaveIntoAFolderThatCannotHoldItThrows) {
  WriteFile(root_ / "plain", "x");
  const fs::path targets[] = {root_ / "missing/x.ini", root_ / "plain/x.ini"};
  const char* reasons[] = {"No such file or directory", "Not a directory"};
  for (int i = 0; i < 2; ++i) {
    IniFile ini(targets[i]);
    ini.WriteString("A", "k", "v");
    try {
      ini.Save();
      FAIL() << targets[i];
    } catch (const IniError& e) {
      EXPECT_EQ(std::string(e.what()),
                "No se puede guardar el archivo \"" + targets[i].string() + "\": " + reasons[i]);
    }
  }
}

TEST_F(IniFileTest, BrokenFilesAreLoadErrorsAndNeverOverwritten) {
  std::string long_line = "[A]\nk=" + std::string(IniFile::kMaxLineLength, 'x') + "\n";
  fs::path file = Write(long_line);
  IniFile ini(file);
  EXPECT_FALSE(ini.Ok());
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ini.LoadError(), "La línea 2 del archivo \"" + file.string() +
                                 "\" supera la longitud máxima de 65536 caracteres");
  EXPECT_EQ(ini.ReadString("A", "k", "DEF"), "DEF");
  ini.WriteString("A", "k", "v");
  try {
    ini.Save();
    FAIL();
  } catch (const IniError& e) {
    EXPECT_EQ(std::string(e.what()), "No se guarda el archivo \"" + file.string() +
                                         "\" porque no se pudo leer: " + ini.LoadError());
  }
  EXPECT_EQ(ReadFile(file), long_line);

  fs::path big = Write(std::string(IniFile::kMaxFileSize + 1, '\n'));
  IniFile too_big(big);
  EXPECT_EQ(too_big.LoadError(),
            "El archivo \"" + big.string() + "\" supera el tamaño máximo de 16777216 bytes");

  fs::create_directories(root_ / "folder.ini");
  IniFile folder(root_ / "folder.ini");
  EXPECT_EQ(folder.LoadError(),
            "No se puede leer el archivo \"" + (root_ / "folder.ini").string() + "\": no es un archivo");
}

// FromText and Missing never read the disk: what lies at the path (here a
// file with other content) is neither read nor changed until Save.
TEST_F(IniFileTest, FromTextAndMissingDoNotTouchTheDisk) {
  fs::path file = Write("[A]\nk=disk\n");
  IniFile given = IniFile::FromText(file, "[A]\r\nk=given\r\n");
  EXPECT_EQ(given.path(), file);
  EXPECT_TRUE(given.Exists());
  EXPECT_TRUE(given.Ok());
  EXPECT_EQ(given.ReadString("a", "K"), "given");
  IniFile missing = IniFile::Missing(file);
  EXPECT_FALSE(missing.Exists());
  EXPECT_TRUE(missing.Ok());
  EXPECT_TRUE(missing.Sections().empty());
  EXPECT_EQ(ReadFile(file), "[A]\nk=disk\n");

  fs::path absent = root_ / "data/Absent.Ini";
  IniFile::FromText(absent, "[A]\n");
  IniFile::Missing(absent);
  EXPECT_FALSE(fs::exists(absent));

  given.Save();
  EXPECT_EQ(ReadFile(file), "[A]\nk=given\n");
  missing.WriteString("B", "x", "1");
  missing.Save();
  EXPECT_EQ(ReadFile(file), "[B]\nx=1\n");
}

TEST_F(IniFileTest, FromTextRefusesTextBreakingABound) {
  fs::path file = root_ / "data/Big.Ini";
  try {
    IniFile::FromText(file, "[A]\nk=" + std::string(IniFile::kMaxLineLength, 'x') + "\n");
    FAIL();
  } catch (const IniError& e) {
    EXPECT_EQ(std::string(e.what()), "La línea 2 del archivo \"" + file.string() +
                                         "\" supera la longitud máxima de 65536 caracteres");
  }
  EXPECT_THROW(IniFile::FromText(file, std::string(IniFile::kMaxFileSize + 1, '\n')), IniError);
}

// A pipe in the file's place is refused at once, never waited on (if it were,
// this test would not end).
TEST_F(IniFileTest, PipeInTheFilesPlaceIsALoadError) {
  fs::path pipe = root_ / "Pipe.Ini";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  IniFile ini(pipe);
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ini.LoadError(), "No se puede leer el archivo \"" + pipe.string() + "\": no es un archivo");
}

// A process that dies half-way through a save (kill -9) leaves its temporary
// file behind; the next save of that file removes it. The temporary file of a
// save still running elsewhere (it holds its lock), another user's file and
// the temporary files of other files stay.
TEST_F(IniFileTest, NextSaveRemovesTheLeftoversOfAKilledSave) {
  fs::path file = Write("[A]\nk=1\n");
  const fs::path folder = file.parent_path();
  // A child creates and locks its temporary file as a save does, and is
  // killed before it renames it; another holds its own while "saving".
  auto holder = [&](const char* name, bool kill_it) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "[A]\nk=", 6) != 6) ::_exit(1);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (kill_it) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return pid;
  };
  holder(".Test.Ini.Kx9Q2a", true);
  const pid_t saving = holder(".Test.Ini.Lv7Hh3", false);
  WriteFile(folder / ".Test.Ini.Ab3def", "otro muerto");
  WriteFile(folder / ".Test.Ini.ajeno1", "de otro usuario");
  const bool chowned =
      ::geteuid() == 0 && ::chown((folder / ".Test.Ini.ajeno1").c_str(), 3999999, 3999999) == 0;
  WriteFile(folder / ".Otro.Ini.Ab3def", "de otro archivo");
  WriteFile(folder / ".Test.Ini.Ab3de", "otro nombre");

  IniFile ini(file);
  ini.WriteString("A", "k", "2");
  ini.Save();
  EXPECT_EQ(ReadFile(file), "[A]\nk=2\n");
  EXPECT_FALSE(fs::exists(folder / ".Test.Ini.Kx9Q2a"));
  EXPECT_FALSE(fs::exists(folder / ".Test.Ini.Ab3def"));
  EXPECT_TRUE(fs::exists(folder / ".Test.Ini.Lv7Hh3")) << "a save in progress";
  EXPECT_EQ(fs::exists(folder / ".Test.Ini.ajeno1"), chowned);
  EXPECT_TRUE(fs::exists(folder / ".Otro.Ini.Ab3def"));
  EXPECT_TRUE(fs::exists(folder / ".Test.Ini.Ab3de"));
  ::kill(saving, SIGKILL);
  ::waitpid(saving, nullptr, 0);

  // Once its process is gone, the next save clears that one too.
  ini.Save();
  EXPECT_FALSE(fs::exists(folder / ".Test.Ini.Lv7Hh3"));
}

TEST_F(IniFileTest, ReloadDropsUnsavedChanges) {
  fs::path file = Write("[A]\nk=1\n");
  IniFile ini(file);
  ini.WriteString("A", "k", "2");
  WriteFile(file, "[A]\nk=3\n");
  EXPECT_TRUE(ini.Reload());
  EXPECT_EQ(ini.ReadString("A", "k"), "3");
}

}  // namespace
}  // namespace orvex
