// The comparison rules of file versions and dates, the walk over a group of
// the file list, and the published lists, on real files.
#include "update/uUpdate.h"

#include "common/USharedMem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "platform/data/recordset_persist.h"
#include "platform/data/recordset_xml.h"
#include "platform/state_root.h"
#include "tests/support/temp_root.h"
#include "tests/support/version_file.h"
#include "tests/support/wait.h"
#include "update/update_error.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEje = "EjecutableCliente";
constexpr const char* kPlat = "PlataformaCliente";

class UUpdateTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  std::string Versioned(const std::string& name, const std::string& version) {
    WriteVersionedFile(root_ / name, version);
    return Path(name);
  }
  TempRoot root_;
};

struct VersionCase {
  const char* group;
  const char* verification;
  const char* minimum;
  const char* file_version;  // nullptr: a plain file without a version
  bool current;
};

TEST_F(UUpdateTest, VersionRulesByGroup) {
  const VersionCase cases[] = {
      {kEje, "PorNumero", "8.91.0.2", "8.91.0.3", false},  // outside the platform: equal only
      {kEje, "PorNumero", "8.91.0.3", "8.91.0.3", true},
      {"Administrador", "PorNumero", "8.91.0.3", "8.91.0.2", false},
      {kPlat, "PorNumero", "8.91.0.2", "8.91.0.3", true},  // platform: at least the minimum
      {kPlat, "PorNumero", "8.91.0.2", "8.91.0.2", true},
      {kPlat, "PorNumero", "8.91.0.2", "8.91.0.1", false},
      {"PlataformaComunCliente", "PorNumero", "8.100.0.1", "8.91.0.999", false},
      {"plataformacomuncompartido", "PorNumero", "8.91.0.999", "8.100.0.1", true},
      {"Actualizador", "PorNumero", "8.91.0.2", "8.91.0.3", true},
      {"actualizador", "PorNumero", "8.91.0.2", "8.91.0.3", false},  // compared exactly
      {kPlat, "pornumero", "8.91.0.2", "8.91.0.3", true},            // the kind without case
      {kPlat, "PorNumero", "8.91.0.2", nullptr, false},              // no version: older than any
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.minimum + " " +
                 (c.file_version ? c.file_version : "-"));
    std::string file = Path("prog");
    if (c.file_version)
      Versioned("prog", c.file_version);
    else
      WriteFile(file, "sin versión");
    EXPECT_EQ(VersionArchivoCorriente(c.group, file, c.verification, c.minimum, 0), c.current);
  }
  EXPECT_FALSE(VersionArchivoCorriente(kPlat, Path("no-existe"), "PorNumero", "1.0.0.0", 0));
}

TEST_F(UUpdateTest, AFileNamedInAnotherCaseIsFound) {
  Versioned("Programa.Exe", "8.91.0.3");
  EXPECT_TRUE(VersionArchivoCorriente(kEje, Path("PROGRAMA.EXE"), "PorNumero", "8.91.0.3", 0));
  EXPECT_EQ(FileVersion(Path("programa.exe")), "8.91.0.3");
}

struct DateCase {
  const char* group;
  double minutes_required_after_file;  // the required date minus the file's date
  bool current;
};

TEST_F(UUpdateTest, DateRulesWithTheirMinuteAndHourWindows) {
  const DateCase cases[] = {
      {kEje, 0, true},
      {kPlat, 0, true},
      {kEje, 1.5, true},
      {kPlat, -1.5, true},  // within a minute
      {kEje, 2.5, false},
      {kPlat, 2.5, false},  // the file is older than required
      {kEje, -2.5, false},
      {kPlat, -2.5, true},  // newer: enough for the platform only
      {kEje, 60.5, true},
      {kPlat, -60.5, true},  // a daylight-saving hour either way
      {kEje, 59.5, true},
      {kEje, 58.5, false},
      {kEje, 62.5, false},
      {kPlat, 62.5, false},
      {"Actualizador", -120.5, true},
  };
  const std::string file = Path("fechado");
  WriteFile(file, "x");
  const double actual = FechaArchivo(file);
  for (const DateCase& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.minutes_required_after_file));
    const double required = actual + c.minutes_required_after_file / 1440.0;
    EXPECT_EQ(VersionArchivoCorriente(c.group, file, "PorFecha", "", required), c.current);
    EXPECT_EQ(VersionArchivoCorriente(c.group, file, "", "9.9.9.9", required), c.current);
  }
  EXPECT_EQ(MinutosEntre(actual, actual + 62.5 / 1440.0), 62);
  EXPECT_EQ(FormatoFecha(EncodeDate({2026, 3, 9, 7, 5, 4, 0})), "09/03/2026 07:05:04");
}

TEST_F(UUpdateTest, FetchedFileReplacesTheInstalledOneByTheSameRules) {
  const std::string older = Versioned("v1", "8.91.0.1");
  const std::string newer = Versioned("v2", "8.91.0.2");
  const std::string same = Versioned("v2b", "8.91.0.2");
  EXPECT_FALSE(CompararVersiones(Path("nada"), newer, kPlat, "PorNumero"));
  EXPECT_TRUE(CompararVersiones(newer, Path("nada"), kPlat, "PorNumero"));
  EXPECT_TRUE(CompararVersiones(newer, older, kPlat, "PorNumero"));
  EXPECT_FALSE(CompararVersiones(older, newer, kPlat, "PorNumero"));
  EXPECT_TRUE(CompararVersiones(older, newer, kEje, "PorNumero"));  // differs: replace
  EXPECT_FALSE(CompararVersiones(same, newer, kEje, "PorNumero"));

  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  utimensat(AT_FDCWD, older.c_str(), times, 0);
  times[1].tv_sec += 5 * 60;  // five minutes later
  utimensat(AT_FDCWD, newer.c_str(), times, 0);
  utimensat(AT_FDCWD, same.c_str(), times, 0);
  EXPECT_TRUE(CompararVersiones(newer, older, kPlat, ""));   // later
  EXPECT_FALSE(CompararVersiones(older, newer, kPlat, ""));  // earlier
  EXPECT_TRUE(CompararVersiones(older, newer, kEje, ""));    // different
  EXPECT_FALSE(CompararVersiones(same, newer, kEje, ""));    // equal
}

// A file list of the columns the walk reads.
Recordset FileList() {
  Recordset list;
  list.AppendField("TipoGrupo", adVarWChar, 50);
  list.AppendField("NumeroModulo", adInteger);
  list.AppendField("DIRECTORIORAIZCLIENTE", adVarWChar, 50);
  list.AppendField("DIRECTORIOCLIENTE", adVarWChar, 50);
  list.AppendField("NOMBREARCHIVO", adVarWChar, 50);
  list.AppendField("TipoVerificacionVersion", adVarWChar, 20);
  list.AppendField("MinimaVersionSoportada", adVarWChar, 20);
  list.AppendField("MinimaFechaSoportada", adDate);
  return list;
}

void AddRow(Recordset& list, const char* group, const char* sub, const char* name,
            const char* verification, const char* minimum, Variant date = Variant::Null()) {
  list.AppendRow({Variant::String(group), Variant::I4(0),
                  Variant::String("OVAPLICATIONCLIENTFOLDER"), Variant::String(sub),
                  Variant::String(name), Variant::String(verification), Variant::String(minimum),
                  date});
}

TEST_F(UUpdateTest, GroupWalkStopsAtTheFirstOutOfDateFileAndClearsTheFilter) {
  Versioned("app/uno", "8.91.0.2");
  Versioned("app/sub/dos", "8.91.0.1");
  Versioned("app/tres", "8.91.0.2");
  Recordset list = FileList();
  AddRow(list, kPlat, "", "uno", "PorNumero", "8.91.0.2");
  AddRow(list, kEje, "", "nada", "PorNumero", "1.0.0.0");  // another group: not looked at
  AddRow(list, kPlat, "sub\\", "dos", "PorNumero", "8.91.0.1");
  AddRow(list, kPlat, "", "tres", "PorNumero", "8.91.0.2");
  int resolved = 0;
  TFolderResolver resolve = [&](const std::string& code) {
    ++resolved;
    return code == "OVAPLICATIONCLIENTFOLDER" ? Path("app") : std::string();
  };
  EXPECT_TRUE(CheckVersionTipoGrupo(kPlat, list, resolve));
  EXPECT_EQ(list.Filter(), "");
  EXPECT_EQ(list.RecordCount(), 4u);

  Versioned("app/uno", "8.91.0.1");  // now out of date: the walk ends there
  EXPECT_FALSE(CheckVersionTipoGrupo(kPlat, list, resolve));
  EXPECT_EQ(list.Filter(), "");
}

// An empty minimum date reads as none and the walk goes on; it used to end
// the check as "current" before the next files were compared.
TEST_F(UUpdateTest, AnEmptyMinimumDateReadsAsNone) {
  WriteFile(root_ / "app/fechado", "x");
  Versioned("app/viejo", "8.91.0.1");
  Recordset list = FileList();
  AddRow(list, kPlat, "", "fechado", "PorFecha", "");
  AddRow(list, kPlat, "", "viejo", "PorNumero", "8.91.0.2");
  TFolderResolver resolve = [&](const std::string&) { return Path("app"); };
  EXPECT_FALSE(CheckVersionTipoGrupo(kPlat, list, resolve));

  Recordset text_dates;
  text_dates.AppendField("MinimaFechaSoportada", adVarWChar, 30);
  text_dates.AppendRow({Variant::String("  ")});
  text_dates.AppendRow({Variant::String("no es fecha")});
  text_dates.MoveFirst();
  EXPECT_EQ(MinimaFechaDeFila(text_dates), 0);
  text_dates.MoveNext();
  EXPECT_THROW(MinimaFechaDeFila(text_dates), VariantError);
}

Recordset OneRowList(const char* name) {
  Recordset list = FileList();
  AddRow(list, kPlat, "", name, "PorNumero", "1.0.0.0");
  return list;
}

std::string FirstName(Recordset list) {
  list.MoveFirst();
  return list.Value("NOMBREARCHIVO").ToText();
}

TEST_F(UUpdateTest, TheLookupCacheCopyWinsAndUntrustedListsAreIgnored) {
  const std::string working = Path("work") + "/";
  fs::create_directories(working);
  SaveRecordsetXmlFile(OneRowList("de-files-rs"), working + "Files.rs");
  EXPECT_EQ(FirstName(ArchivosActualizarEn(working)), "de-files-rs");
  fs::create_directories(working + "0");
  // Servers publish tablegrams; Files.rs above is XML: both are read.
  SaveRecordsetFile(OneRowList("de-la-cache"), working + kFilesListCache, RecordsetFormat::kAdtg);
  EXPECT_EQ(FirstName(ArchivosActualizarEn(working)), "de-la-cache");

  // Anyone may write the cache copy: it is not believed, and Files.rs serves.
  chmod((working + kFilesListCache).c_str(), 0666);
  EXPECT_EQ(FirstName(ArchivosActualizarEn(working)), "de-files-rs");
  chmod((working + "Files.rs").c_str(), 0660);
  EXPECT_THROW(ArchivosActualizarEn(working), RecordsetError);

  EXPECT_FALSE(FuentesActualizacionEn(working).has_value());
  SaveRecordsetXmlFile(OneRowList("fuente"), working + "UpdateSources.rs");
  ASSERT_TRUE(FuentesActualizacionEn(working).has_value());
  fs::remove(working + "UpdateSources.rs");
  fs::create_symlink(working + "Files.rs", working + "UpdateSources.rs");
  EXPECT_FALSE(FuentesActualizacionEn(working).has_value());
}

TEST_F(UUpdateTest, MaskDeletionStopsAtTheFirstFailure) {
  WriteFile(root_ / "m/a.tmp", "1");
  WriteFile(root_ / "m/b.TMP", "2");
  WriteFile(root_ / "m/c.txt", "3");
  EXPECT_TRUE(BorrarPorMascara(Path("m") + "/*.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "m/a.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "m/b.TMP"));
  EXPECT_TRUE(fs::exists(root_ / "m/c.txt"));
  EXPECT_TRUE(BorrarPorMascara(Path("m") + "/*.nada"));  // no match is success
  fs::create_directories(root_ / "m/carpeta.tmp");
  EXPECT_FALSE(BorrarPorMascara(Path("m") + "/*.tmp"));  // a folder counts as a failure
}

TEST_F(UUpdateTest, TheUpdateAdministratorStartsOnlyForAnInteractiveUser) {
  // A test has no display: the start is refused with the product's text.
  try {
    ExecuteUpdateAdministrator("PlataformaCliente", Path("bin"), "/opt/app/MenuA",
                               " HLNumber=1001");
    ADD_FAILURE() << "started without an interactive user";
  } catch (const EUpdate& e) {
    EXPECT_EQ(std::string(e.what()), "No hay usuario interactivo.");
  }
}

TEST_F(UUpdateTest, ShellExecuteUpdateStartsTrustedProgramsOnly) {
  const std::string marker = Path("arrancado");
  WriteFile(root_ / "bin/prog", "#!/bin/sh\necho \"$@\" > " + marker + "\n");
  chmod(Path("bin/prog").c_str(), 0755);
  EXPECT_EQ(ShellExecuteUpdate(Path("bin/prog"), "uno  dos", Path("bin"), "1001"), kShellStarted);
  EXPECT_TRUE(Eventually([&] { return ReadFile(marker) == "uno dos\n"; }));
  chmod(Path("bin/prog").c_str(), 0757);  // anyone may replace it
  EXPECT_EQ(ShellExecuteUpdate(Path("bin/prog"), "", Path("bin"), "1001"), kShellAccessDenied);
  // Missing, and no update administrator to fetch it.
  EXPECT_EQ(ShellExecuteUpdate(Path("bin/falta"), "", Path("bin"), "1001"), kShellFileNotFound);
}

TEST_F(UUpdateTest, AClientRuntimeIsSeenByItsPresenceMarker) {
  EXPECT_TRUE(ClienteNoEjecutando());
  {
    // Held as the client runtime holds it: five probes.
    TSharedMemory marker;
    marker.SetBlockName("Local\\VELMO_CLIENT");
    marker.SetBlockSize(64);
    EXPECT_FALSE(ClienteNoEjecutando());
  }
  EXPECT_TRUE(ClienteNoEjecutando());
  // A marker's file left behind by a client that died is no client, and
  // asking does not make the marker exist.
  const fs::path stale = UserRuntimeDir() / MarkerFileName("VELMO_CLIENT");
  fs::create_directories(stale.parent_path());
  WriteFile(stale, "");
  EXPECT_TRUE(ClienteNoEjecutando());
  TSharedMemory starting;
  starting.SetBlockName("Local\\VELMO_CLIENT");
  starting.SetBlockSize(64);
  EXPECT_FALSE(starting.BlockExists());
}

TEST(UUpdateGroupsTest, PlatformGroups) {
  EXPECT_TRUE(EsGrupoPlataforma("PlataformaCliente"));
  EXPECT_TRUE(EsGrupoPlataforma("PLATAFORMACOMUNCLIENTE"));
  EXPECT_TRUE(EsGrupoPlataforma("plataformacomuncompartido"));
  EXPECT_FALSE(EsGrupoPlataforma("PlataformaModulo"));
  EXPECT_FALSE(EsGrupoPlataforma("Actualizador"));
  EXPECT_EQ(RutaArchivoCliente("/a", "  ", "f"), "/a/f");
  EXPECT_EQ(RutaArchivoCliente("/a/", "b\\c", "f"), "/a/b/c/f");
}

}  // namespace
}  // namespace orvex::test
