// The key session's platform version check end to end: the real OvSysInfo,
// the application-server double publishing the file list, the dictionary
// client fetching it, and the real update administrator updating what is
// out of date from a real HTTP server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/session/controller_messages.h"
#include "client/session/uFrmFileVersion.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uPlatformAdmin.h"
#include "client/session/velmocli_program.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/appserver/fixture.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"
#include "tests/support/version_file.h"
#include "update/file_version.h"
#include "update/uUpdate.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListHeader =
    "TipoGrupo:string,NumeroModulo:int,DirectorioRaizCliente:string,DirectorioCliente:string,"
    "DIRECTORIOSERVER:string,NombreArchivo:string,NOMBREARCHIVOCOMP:string,REGISTRABLE:string,"
    "TipoVerificacionVersion:string,MinimaVersionSoportada:string,MinimaFechaSoportada:datetime,"
    "EsServicio:string,NombreServicio:string,Ejecutar:string,ParametrosEjecucion:string\n";

// One row of the published list: a platform file in the common client folder.
std::string Row(const std::string& group, const std::string& name, const std::string& minimum,
                const std::string& registrable = "N") {
  return group + ",0,OVCOMMONFILESCLIENTE,,Plataforma," + name + "," + name + ".zip," + registrable +
         ",PorNumero," + minimum + ",,N,,N,\n";
}

class PlatformCheckTest : public ::testing::Test {
 protected:
  PlatformCheckTest() {
    unsetenv("DISPLAY");
    test::LogEverything(root_.path());
    TOvSysInfoStub::ClearCaches();
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    test::WriteKeyOnDouble(root_.path(), double_port_);
    for (const ClassInfo& info : VelmoCliProgramClasses()) ClassRegistry::Instance().Add(info);
    daemon_ = std::make_unique<test::SysInfoDaemon>();
    common_ = ObtenerCarpeta("1001", "OVCOMMONFILESCLIENTE");
  }
  ~PlatformCheckTest() override {
    if (session_) session_->DropInterface();
    session_.reset();
    CloseLocalConnections();
    TOvSysInfoStub::SetReattemptSleeper(nullptr);
    ResetLogFileForTests();
  }

  // Starts the double publishing `list_rows` (the sample's rows when empty
  // is not wanted, give them) and one HTTP update source.
  void Publish(const std::string& list_rows) {
    const fs::path fixture = root_ / "escenario";
    for (const auto& [name, content] : appserver::SampleFixtureFiles()) test::WriteFile(fixture / name, content);
    test::WriteFile(fixture / "tables/DICTIONARY_GETFILESLIST.csv", kListHeader + list_rows);
    test::WriteFile(fixture / "tables/DICTIONARY_GETUPDATESOURCES.csv",
                    "IDServer:int,NombreServer:string,DireccionActualizacion:string,TipoConexionActualizacion:"
                    "string,UsuarioFTP_HTTP:string,ClaveFTP_HTTP:string,Puerto:int,DireccionIP:string\n"
                    "1,Local,127.0.0.1:" +
                        std::to_string(http_port_) + ",HTTP,,,0,127.0.0.1\n");
    server_ = std::make_unique<test::DoubleServer>(double_port_, std::vector<std::string>{"--fixture", fixture.string()});
    ASSERT_TRUE(server_->listening());
  }

  // Serves `content` as "Plataforma/<name>.zip" from the HTTP update source.
  void Serve(const std::string& name, const std::string& content) {
    const fs::path folder = served_ / "Plataforma";
    fs::create_directories(folder);
    int err = 0;
    zip_t* z = zip_open((folder / (name + ".zip")).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(z), 0);
    if (!http_) {
      http_ = std::make_unique<Subprocess>(std::vector<std::string>{
          "/usr/bin/python3", "-m", "http.server", std::to_string(http_port_), "--bind", "127.0.0.1", "--directory",
          served_.string()});
      ASSERT_TRUE(test::Eventually([&] { return test::LoopbackAccepts(http_port_); }));
    }
  }

  TKeyInfoLogOn& Session(bool interactive) {
    session_ = TKeyInfoLogOn::Create("1001", [this](int message) { posted_.push_back(message); });
    session_->SetInteractive([interactive] { return interactive; });
    return *session_;
  }
  bool Connect(int32_t& state) { return session_->OpenSvrSession("127.0.0.1", state); }

  bool Posted(int message) const {
    return std::find(posted_.begin(), posted_.end(), message) != posted_.end();
  }
  std::string Log() const { return test::ReadFile(LogFile().GetLogFile()); }
  bool UpdaterRan() const { return fs::exists(root_ / "var/lib/Orvex/Logs/VelmoUpdateAdministrator.log"); }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  test::TempRoot root_;
  uint16_t double_port_ = test::FreeLoopbackPort();
  uint16_t http_port_ = test::FreeLoopbackPort();
  fs::path served_ = root_ / "srv";
  std::unique_ptr<test::SysInfoDaemon> daemon_;
  std::unique_ptr<test::DoubleServer> server_;
  std::unique_ptr<Subprocess> http_;
  std::string common_;
  std::shared_ptr<TKeyInfoLogOn> session_;
  std::vector<int> posted_;
};

TEST_F(PlatformCheckTest, TheSampleListIsCurrentWithTheProgramsTheBuildStamps) {
  ASSERT_TRUE(daemon_->running());
  // The sample names the two programs in the common client folder.
  for (const char* program : {"VelmoUpdateAdministrator", "VelmoCli"}) {
    fs::create_directories(common_);
    fs::copy_file(test::BinPath(program), fs::path(common_) / program);
  }
  server_ = std::make_unique<test::DoubleServer>(double_port_);
  ASSERT_TRUE(server_->listening());
  Session(true);
  int32_t state = 0;
  EXPECT_TRUE(Connect(state));
  EXPECT_EQ(state, 13);
  EXPECT_FALSE(UpdaterRan());
  EXPECT_FALSE(Posted(kMsgUpdating));
  EXPECT_TRUE(Posted(kMsgUpdateDone));
  EXPECT_FALSE(Posted(kMsgPlatformCheckFailed));
  // The dictionary's copy of the list is what the update administrator reads.
  EXPECT_TRUE(fs::exists(ObtenerWorkingDir("1001") + kFilesListCache));

  // Once passed, the check is not made again in this process.
  const size_t checks = Count("INICIO |  CheckVersion");
  EXPECT_TRUE(session_->CheckPlatformVersion());
  EXPECT_EQ(Count("INICIO |  CheckVersion"), checks);
}

// A view that asks for the check again while it is drawn, as a call that
// arrives while the check waits would.
class ReenteringView : public TFileVersionView {
 public:
  ReenteringView(TKeyInfoLogOn& session, std::string& refusal) : session_(session), refusal_(refusal) {}
  void Show(const std::string&, const TVelmoPicture&) override {
    try {
      session_.CheckPlatformVersion();
      refusal_ = "entered";
    } catch (const std::exception& e) {
      refusal_ = e.what();
    }
  }

 private:
  TKeyInfoLogOn& session_;
  std::string& refusal_;
};

TEST_F(PlatformCheckTest, ACheckThatRunsIsNotEnteredAgain) {
  ASSERT_TRUE(daemon_->running());
  Publish("");
  Session(true);
  std::string refusal;
  TFrmFileVersion::SetViewFactory([&] { return std::make_unique<ReenteringView>(*session_, refusal); });
  // Checked before the session is open: the check opens it, and the opening
  // leaves the version to the check that runs.
  EXPECT_TRUE(session_->CheckPlatformVersion());
  TFrmFileVersion::SetViewFactory(nullptr);
  EXPECT_EQ(refusal, "TKeyInfoLogOn.CheckPlatformVersion: ya hay una verificación de versión en curso para la llave 1001");
  EXPECT_FALSE(Posted(kMsgPlatformCheckFailed));
}

TEST_F(PlatformCheckTest, AnEmptyListPassesAndAUserWithoutAutomaticUpdatesIsNotChecked) {
  ASSERT_TRUE(daemon_->running());
  Publish("");
  Session(false);
  EXPECT_TRUE(session_->CheckPlatformVersion());
  EXPECT_FALSE(Posted(kMsgPlatformCheckFailed));

  // Out of date, but the user turned automatic updates off: nothing is read.
  session_->DropInterface();
  server_.reset();
  Publish(Row("PlataformaCliente", "falta", "1.0.0.0"));
  test::SetUpdateAutomatico("1001", false);
  Session(false);
  const size_t checks = Count("INICIO |  CheckVersion");
  EXPECT_TRUE(session_->CheckPlatformVersion());
  EXPECT_EQ(Count("INICIO |  CheckVersion"), checks);
}

TEST_F(PlatformCheckTest, AnOutOfDateUpdateAdministratorIsUpdatedCopiedAndRegistered) {
  test::XServer x;
  if (x.display().empty()) GTEST_SKIP() << "no se pudo iniciar Xvfb";
  setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_TRUE(daemon_->running());
  ASSERT_EQ(test::Run({test::BinPath("VelmoUpdateAdministrator"), "/regserver"}).status, 0);
  test::WriteVersionedFile(fs::path(common_) / "VelmoUpdateAdministrator", "0.9.0.0");
  Serve("VelmoUpdateAdministrator", test::VersionedElf("1.0.0.0"));
  Publish(Row("Actualizador", "VelmoUpdateAdministrator", "1.0.0.0", "S"));
  Session(true);
  int32_t state = 0;
  EXPECT_TRUE(Connect(state)) << Log();
  EXPECT_EQ(state, 13);
  EXPECT_TRUE(UpdaterRan());
  EXPECT_TRUE(Posted(kMsgUpdating));
  // Fetched into its waiting folder, then copied over the old one, then
  // sent for registration (which a file that is only a version note fails).
  EXPECT_EQ(ReadFileVersion(fs::path(common_) / "VelmoUpdateAdministrator"), "1.0.0.0");
  EXPECT_NE(Log().find("uPlatformAdmin EjecutarRegistracion Actualizador: " + common_ + "VelmoUpdateAdministrator"),
            std::string::npos)
      << Log();
  unsetenv("DISPLAY");
}

TEST_F(PlatformCheckTest, AnOutOfDateClientPlatformFileIsUpdatedForItsGroup) {
  test::XServer x;
  if (x.display().empty()) GTEST_SKIP() << "no se pudo iniciar Xvfb";
  setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_TRUE(daemon_->running());
  ASSERT_EQ(test::Run({test::BinPath("VelmoUpdateAdministrator"), "/regserver"}).status, 0);
  test::WriteVersionedFile(fs::path(common_) / "libplataforma.so", "1.0.0.0");
  test::WriteVersionedFile(fs::path(common_) / "otro.so", "2.0.0.0");
  Serve("libplataforma.so", test::VersionedElf("2.0.0.0"));
  Publish(Row("PlataformaCliente", "libplataforma.so", "2.0.0.0") + Row("PlataformaCliente", "otro.so", "1.0.0.0"));
  Session(true);
  EXPECT_TRUE(session_->CheckPlatformVersion()) << Log();
  EXPECT_TRUE(Posted(kMsgUpdating));
  EXPECT_EQ(ReadFileVersion(fs::path(common_) / "libplataforma.so"), "2.0.0.0");
  EXPECT_EQ(ReadFileVersion(fs::path(common_) / "otro.so"), "2.0.0.0");  // current: left alone
  unsetenv("DISPLAY");
}

TEST_F(PlatformCheckTest, AFailedCheckClosesTheProgramAndRunsAgainNextTime) {
  ASSERT_TRUE(daemon_->running());
  Publish(Row("PlataformaCliente", "falta", "1.0.0.0"));
  Session(false);  // no interactive user: the update administrator cannot be asked
  EXPECT_FALSE(session_->CheckPlatformVersion());
  EXPECT_TRUE(Posted(kMsgPlatformCheckFailed));
  EXPECT_NE(Log().find("No fue posible realizar la actualización de las aplicaciones porque no hay usuario "
                       "interactivo. (KLO024)"),
            std::string::npos)
      << Log();
  const size_t checks = Count("INICIO |  CheckVersion");
  EXPECT_FALSE(session_->CheckPlatformVersion());
  EXPECT_GT(Count("INICIO |  CheckVersion"), checks);

  // In express mode the update administrator would start as a program,
  // which also needs a user.
  Registry(RootKey::kLocalMachine).Write("Software\\Orvex\\Velmo\\1001\\Client", "UpdateExpress", RegValue::Dword(1));
  TOvSysInfoStub::ClearCaches();
  session_->DropInterface();
  Session(false);
  EXPECT_FALSE(session_->CheckPlatformVersion());
  EXPECT_NE(Log().find("No hay usuario interactivo. (KLO024)"), std::string::npos);
  EXPECT_FALSE(UpdaterRan());
}

TEST_F(PlatformCheckTest, AnOrdinaryUserIsToldAnAdministratorMustUpdateAndNothingIsInstalled) {
  if (!test::ThrowawayUser::Available()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  test::ThrowawayUser user("plat");
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(daemon_->running());
  test::WriteVersionedFile(fs::path(common_) / "VelmoUpdateAdministrator", "0.9.0.0");
  Publish(Row("Actualizador", "VelmoUpdateAdministrator", "1.0.0.0", "S"));
  fs::permissions(root_.path(), fs::perms(0755));  // the user reaches the service's state file
  const int status = user.RunAs([&] {
    ResetLogFileForTests();
    TOvSysInfoStub::ClearCaches();
    Session(false);
    for (int i = 0; i < 2; ++i) {
      if (session_->CheckPlatformVersion()) return 1;
    }
    if (std::count(posted_.begin(), posted_.end(), kMsgPlatformCheckFailed) != 2) return 2;
    const std::string said = MensajeRequiereAdministrador("1001") + " (KLO024)";
    if (Count(said) != 1) return 3;  // once per key
    session_->DropInterface();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileVersion(fs::path(common_) / "VelmoUpdateAdministrator"), "0.9.0.0");
  EXPECT_FALSE(UpdaterRan());
}

}  // namespace
}  // namespace orvex
