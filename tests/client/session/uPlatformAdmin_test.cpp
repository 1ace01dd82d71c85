// The platform version check's steps on a real file list, real files and
// the real OvSysInfo: which rows a check selects, where it stops, and the
// copy and registration of the update administrator's own files.
#include "client/session/uPlatformAdmin.h"

#include "client/session/uFrmFileVersion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/uOvWriteToLog.h"
#include "platform/data/recordset_csv.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/sample_installation.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/version_file.h"
#include "update/uUpdate.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Each row appended below this header is read in column order: group, module number, root folder
// key, sub-folder, file name, version check kind, minimum version, minimum date (left empty in
// every row here) and the REGISTRABLE flag.
constexpr const char* kHeader =
    "TipoGrupo:string,NumeroModulo:int,DirectorioRaizCliente:string,DirectorioCliente:string,"
    "NombreArchivo:string,TipoVerificacionVersion:string,MinimaVersionSoportada:string,"
    "MinimaFechaSoportada:datetime,REGISTRABLE:string\n";

// Each test gets a fresh temporary root with the log written inside it and cleared stub caches, so
// no folder or log state carries over from an earlier test.
class PlatformAdminTest : public ::testing::Test {
 protected:
  PlatformAdminTest() {
    // With both display variables unset, the process has no interactive user, which is the refusal
    // path the EjecutarActualizador test expects.
    unsetenv("DISPLAY");  // no interactive user in these tests
    unsetenv("WAYLAND_DISPLAY");
    test::LogEverything(root_.path());
    TOvSysInfoStub::ClearCaches();
    // The installation lives under app_, so every OVAPLICATIONCLIENTFOLDER row below resolves
    // there.
    test::WriteClientInstallation(app_, "SRV1");
  }
  // The log file points into root_, which goes away with the fixture, so it is reset before later
  // tests write to it.
  ~PlatformAdminTest() override { ResetLogFileForTests(); }

  // The log is read at the moment of the call, so a search sees only what was written before it.
  std::string Log() const { return test::ReadFile(LogFile().GetLogFile()); }
  // Builds the absolute path the code under test logs, so log searches can match it exactly.
  std::string App(const std::string& name) const { return (app_ / name).string(); }

  test::TempRoot root_;
  // root_ is declared first and is therefore built first, because app_ is computed from it.
  fs::path app_ = root_ / "opt/Orvex/Velmo1001";
};

TEST_F(PlatformAdminTest, EachCheckSelectsItsRowsAndLeavesTheListUnfiltered) {
  test::SysInfoDaemon daemon;
  ASSERT_TRUE(daemon.running());
  // There are two client platform rows (modules 0 and 7), one update administrator row and two
  // module platform rows (modules 5 and 6), all with minimum version 1.0.0.0.
  Recordset files = RecordsetFromCsv(std::string(kHeader) +
                                     "PlataformaCliente,0,OVAPLICATIONCLIENTFOLDER,Plat,a,PorNumero,1.0.0.0,,N\n"
                                     "PlataformaCliente,7,OVAPLICATIONCLIENTFOLDER,Mod,b,PorNumero,1.0.0.0,,N\n"
                                     "Actualizador,0,OVAPLICATIONCLIENTFOLDER,NoSeUsa,upd,PorNumero,1.0.0.0,,S\n"
                                     "PlataformaModulo,5,OVAPLICATIONCLIENTFOLDER,,c,PorNumero,1.0.0.0,,N\n"
                                     "PlataformaModulo,6,OVAPLICATIONCLIENTFOLDER,,d,PorNumero,1.0.0.0,,N\n");
  // "a" is newer than its minimum, "b" is older, and "upd" and "d" match exactly, so a version
  // equal to the minimum counts as current.
  test::WriteVersionedFile(app_ / "Plat/a", "2.0.0.0");
  test::WriteVersionedFile(app_ / "Mod/b", "0.9.0.0");
  test::WriteVersionedFile(app_ / "upd", "1.0.0.0");  // the sub-folder is not used for this group
  test::WriteVersionedFile(app_ / "d", "1.0.0.0");    // "c" is missing

  struct Case {
    const char* group;
    int module;
    bool all;
    bool current;
  };
  const Case cases[] = {
      {"PlataformaCliente", 0, false, true},
      {"PlataformaCliente", kTodosLosModulos, false, false},  // every module: "b" is old
      {"Actualizador", 0, false, true},
      {"PlataformaModulo", 6, false, true},
      {"PlataformaModulo", 5, false, false},
      {"Administrador", 0, false, true},  // no rows: nothing out of date
      {"", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.module));
    // The message starts non-empty, which shows that the check empties it whether it answers true
    // or false.
    std::string message = "antes";
    EXPECT_EQ(CheckVersion(c.group, files, c.module, "1001", message, c.all), c.current);
    EXPECT_EQ(message, "");
    // After each check the filter is cleared and all five rows are still there, so the next case
    // starts from the full list.
    EXPECT_EQ(files.Filter(), "");
    EXPECT_EQ(files.RecordCount(), 5u);
  }
  std::string message;
  // These reuse the module rows: module 5 points to the missing "c", and module 6 to the current
  // "d".
  EXPECT_FALSE(CheckModulePlatformVersion(5, files, message, "1001"));
  EXPECT_TRUE(CheckModulePlatformVersion(6, files, message, "1001"));
  // The logged path includes the row's sub-folder "Mod" under the application folder.
  EXPECT_NE(Log().find("CheckVersion detectó cambios, archivo: " + App("Mod/b")), std::string::npos);
}

TEST_F(PlatformAdminTest, TheWalkEndsAtTheFirstFileOutOfDate) {
  test::SysInfoDaemon daemon;
  // Both files are missing, so the first row already ends the walk.
  Recordset files = RecordsetFromCsv(std::string(kHeader) +
                                     "PlataformaCliente,0,OVAPLICATIONCLIENTFOLDER,,primero,PorNumero,1.0.0.0,,N\n"
                                     "PlataformaCliente,0,OVAPLICATIONCLIENTFOLDER,,segundo,PorNumero,1.0.0.0,,N\n");
  std::string message;
  EXPECT_FALSE(CheckVersion("PlataformaCliente", files, 0, "1001", message));
  std::string log = Log();
  EXPECT_NE(log.find("VersionArchivoCorriente, Archivo: " + App("primero") + " NO existe"), std::string::npos);
  // If "segundo" were compared after "primero" failed, its path would show up in the log.
  EXPECT_EQ(log.find(App("segundo")), std::string::npos) << "a row after the first change was compared";

  // A check that cannot run reports no current files.
  EXPECT_FALSE(CheckVersion("PlataformaCliente", files, 0, "9999", message));
  EXPECT_EQ(message.rfind("No fue posible completar la verificación de versiones de las aplicaciones cliente: "
                          "PlataformaCliente (",
                          0),
            0u)
      << message;
}

TEST_F(PlatformAdminTest, WithoutAnInteractiveUserTheUpdateAdministratorIsNotAsked) {
  // No SysInfo daemon is started here. The missing interactive user alone decides the answer.
  std::string message;
  EXPECT_FALSE(EjecutarActualizador("Actualizador", "1001", message));
  EXPECT_EQ(message, "No fue posible realizar la actualización de las aplicaciones porque no hay usuario interactivo.");
  EXPECT_NE(Log().find("uPlatformAdmin No fue posible realizar la actualización de las aplicaciones porque no hay "
                       "usuario interactivo."),
            std::string::npos);
}

TEST_F(PlatformAdminTest, TheUpdateAdministratorsFilesMoveFromTheirWaitingFolderThroughTheService) {
  test::SysInfoDaemon daemon;
  ASSERT_TRUE(daemon.running());
  // The test below expects common + "DAS/..." in the log with no separator added, so the folder
  // returned here ends with a path separator.
  const std::string common = ObtenerCarpeta("1001", "OVCOMMONFILESCLIENTE");
  ASSERT_FALSE(common.empty());
  Recordset files = RecordsetFromCsv(std::string(kHeader) +
                                     "Actualizador,0,OVCOMMONFILESCLIENTE,,VelmoUpdateAdministrator,PorNumero,"
                                     "1.0.0.0,,S\n"
                                     "PlataformaCliente,0,OVCOMMONFILESCLIENTE,,VelmoCli,PorNumero,1.0.0.0,,S\n");
  // The file waits in the DAS sub-folder, and a successful copy places it directly under common.
  test::WriteVersionedFile(fs::path(common) / "DAS/VelmoUpdateAdministrator", "1.0.0.0");
  std::string message;
  EXPECT_TRUE(CopiarActualizador("Actualizador", files, common, "1001", message)) << message;
  EXPECT_TRUE(fs::exists(fs::path(common) / "VelmoUpdateAdministrator"));
  // As with CheckVersion, the recordset's filter is empty again after the call.
  EXPECT_EQ(files.Filter(), "");

  // Nothing waits: three attempts, then the failure says which.
  fs::remove(fs::path(common) / "DAS/VelmoUpdateAdministrator");
  EXPECT_FALSE(CopiarActualizador("Actualizador", files, common, "1001", message));
  EXPECT_FALSE(message.empty());
  EXPECT_NE(Log().find("uPlatformAdmin CopiarActualizador Error al copiar " + common + "DAS/VelmoUpdateAdministrator por " +
                       common + "VelmoUpdateAdministrator con el error "),
            std::string::npos)
      << Log();
}

TEST_F(PlatformAdminTest, RegistrationSendsTheRegistrableFilesOfTheGroupAndLogsWhatFailed) {
  test::SysInfoDaemon daemon;
  // Only "registrable" belongs to the group and is flagged: its flag is the lowercase "s", so the
  // flag check ignores case. "otro" is flagged N, and "ajeno" belongs to another group.
  Recordset files = RecordsetFromCsv(std::string(kHeader) +
                                     "Actualizador,0,OVAPLICATIONCLIENTFOLDER,Sub,registrable,PorNumero,1.0.0.0,,s\n"
                                     "Actualizador,0,OVAPLICATIONCLIENTFOLDER,,otro,PorNumero,1.0.0.0,,N\n"
                                     "PlataformaCliente,0,OVAPLICATIONCLIENTFOLDER,,ajeno,PorNumero,1.0.0.0,,S\n");
  std::string message;
  // The folder argument is empty, so the file is looked up under the application folder plus
  // "Sub". A missing file is logged, but registration still returns true.
  EXPECT_TRUE(EjecutarRegistracion("Actualizador", files, "", "1001", message)) << message;
  std::string log = Log();
  EXPECT_NE(log.find("uPlatformAdmin EjecutarRegistracion Actualizador: " + App("Sub/registrable") +
                     " No existe el archivo"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(App("otro")), std::string::npos);
  EXPECT_EQ(log.find(App("ajeno")), std::string::npos);
  EXPECT_EQ(files.Filter(), "");
}

TEST_F(PlatformAdminTest, AnOrdinaryUserIsToldThatAnAdministratorMustUpdate) {
  // The test needs a throwaway account, so it is skipped where one cannot be created.
  if (!test::ThrowawayUser::Available()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  test::ThrowawayUser user("plat");
  ASSERT_TRUE(user.ok());
  test::SysInfoDaemon daemon;
  const std::string common = ObtenerCarpeta("1001", "OVCOMMONFILESCLIENTE");
  test::WriteVersionedFile(fs::path(common) / "DAS/VelmoUpdateAdministrator", "1.0.0.0");
  Recordset files = RecordsetFromCsv(std::string(kHeader) +
                                     "Actualizador,0,OVCOMMONFILESCLIENTE,,VelmoUpdateAdministrator,PorNumero,"
                                     "1.0.0.0,,S\n");
  // The test process itself runs as root, which is allowed to install.
  EXPECT_TRUE(UsuarioPuedeInstalar());  // root
  // Each non-zero status names the first step that failed inside the user's process, and 0 means
  // every step refused with the administrator message.
  const int status = user.RunAs([&] {
    if (UsuarioPuedeInstalar()) return 1;
    const std::string expected = MensajeRequiereAdministrador("1001");
    // The message must name the "orvex" group in quotes.
    if (expected.find("\"orvex\"") == std::string::npos) return 2;
    std::string message;
    if (EjecutarActualizador("Actualizador", "1001", message) || message != expected) return 3;
    if (CopiarActualizador("Actualizador", files, common, "1001", message) || message != expected) return 4;
    if (EjecutarRegistracion("Actualizador", files, common, "1001", message) || message != expected) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The refused copy leaves the waiting file in place and creates nothing in the common folder.
  EXPECT_TRUE(fs::exists(fs::path(common) / "DAS/VelmoUpdateAdministrator"));
  EXPECT_FALSE(fs::exists(fs::path(common) / "VelmoUpdateAdministrator"));
}

// What a view was asked to draw.
struct Drawn {
  // Holds the last caption passed to Show.
  std::string caption;
  // Holds each drawn file as folder and name joined by "|".
  std::vector<std::string> files;
  bool closed = false;
};
// Records what TFrmFileVersion asks of its view into a Drawn owned by the test. That Drawn must
// outlive the view, which it does because Close runs before the test ends.
class RecordingView : public TFileVersionView {
 public:
  explicit RecordingView(Drawn& drawn) : drawn_(drawn) {}
  // The picture is ignored, so the view draws the same whether or not the service supplied one.
  void Show(const std::string& caption, const TVelmoPicture&) override { drawn_.caption = caption; }
  void ShowFile(const std::string& folder, const std::string& file) override {
    drawn_.files.push_back(folder + "|" + file);
  }
  void Close() override { drawn_.closed = true; }

 private:
  Drawn& drawn_;
};

// Windows are created through the factory set here. The no-op sleeper makes the stub's retries
// against the absent service return at once.
TEST_F(PlatformAdminTest, TheProgressWindowShowsEveryFifthFileAndIsFreedOnClose) {
  Drawn drawn;
  TOvSysInfoStub::SetReattemptSleeper([](int) {});
  TFrmFileVersion::SetViewFactory([&] { return std::make_unique<RecordingView>(drawn); });
  // Before Show there is no window, so this report is neither counted nor drawn.
  TFrmFileVersion::ReportFile("/antes/de/mostrar");  // no window: nothing counted
  TFrmFileVersion::Show("1001");                     // no service: shown without a picture
  TFrmFileVersion::Show("1001");                     // still one window
  ASSERT_NE(TFrmFileVersion::Current(), nullptr);
  // All twelve reports are counted, but only the 5th and 10th are drawn. Each path is split at its
  // last '/' into folder and file name.
  for (int i = 1; i <= 12; ++i) TFrmFileVersion::ReportFile("/opt/Orvex/Cliente/archivo" + std::to_string(i));
  EXPECT_EQ(TFrmFileVersion::Current()->FilesReported(), 12);
  EXPECT_EQ(drawn.caption, "Verificando la versión de los ejecutables de la instalación local.");
  EXPECT_EQ(drawn.files, (std::vector<std::string>{"/opt/Orvex/Cliente|archivo5", "/opt/Orvex/Cliente|archivo10"}));
  // Every report is logged, including the ones that were not drawn.
  EXPECT_NE(Log().find("TFrmFileVersion.Set_FileVersion  Value : /opt/Orvex/Cliente/archivo12"), std::string::npos);
  TFrmFileVersion::Close();
  EXPECT_TRUE(drawn.closed);
  EXPECT_EQ(TFrmFileVersion::Current(), nullptr);
  // Both static hooks are cleared so later tests get the default view and sleeper.
  TFrmFileVersion::SetViewFactory(nullptr);
  TOvSysInfoStub::SetReattemptSleeper(nullptr);
}

}  // namespace
}  // namespace orvex
