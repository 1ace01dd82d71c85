// The update administrator's silent road end to end: a sample installation
// 1001 whose file list names out-of-date files, a loopback HTTP server (or a
// network folder) publishing them as zip archives with digests, and the real
// OvSysInfo installing them. Also its automation class and its small rules.
#include "update/uUpdateAdministrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/data/recordset_xml.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/sample_installation.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"
#include "tests/support/version_file.h"
#include "tests/support/wait.h"
#include "tests/update/update_fixtures.h"
#include "update/digest.h"
#include "update/file_version.h"
#include "update/uUpdate.h"
#include "update/ufrmPrincipal.h"
#include "update/update_error.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

// One row of the file list.
struct Row {
  // Written as the list row's first column. Each call's group filter takes or skips the row by it,
  // so a kGrupoEjecutableCliente row is left alone by a PlataformaCliente update.
  std::string group;
  // Written as an I4 after the thirteen text columns. A row with 0 belongs to no module: the
  // deletion test's platform row survives even maTodos.
  int module = 0;
  // Both the installed file's name under the client folder and, with ".zip" appended, the archive
  // asked of the source.
  std::string name;
  // The version the installed file is compared with. An empty value appears only in deletion
  // tests, which fetch nothing.
  std::string minimum_version;
};

// A progress window that asks to cancel once the bar has moved `steps` times.
class CancellingWindow : public TVentanaProgreso {
 public:
  // CancelRequested turns true once moved_ exceeds steps_. With steps 1, one move gives 1 > 1,
  // which is false; a second move gives 2 > 1, which is true.
  explicit CancellingWindow(int steps) : steps_(steps) {}
  // Only counts. No bar is drawn, so a cancel can be staged without any display.
  void AvanzarBarra() override { ++moved_; }
  bool CancelRequested() override { return moved_ > steps_; }

 private:
  // Number of moves allowed before cancelling is asked for.
  int steps_;
  // Moves seen so far. It only grows, so once cancel is requested it stays requested.
  int moved_ = 0;
};

// A progress window that tells what it was shown.
struct Shown {
  // Last visibility passed to MostrarBarra. Stays false if the bar is never shown.
  bool bar = false;
  // Last label passed to MostrarFinal, for example "Archivos actualizados: 1".
  std::string final_label;
  // Set only when Finalizar is called.
  bool finished = false;
};
// Writes into a Shown that the test owns, so the record outlives the window the factory hands
// over. The Shown must live at least as long as the window does.
class RecordingWindow : public TVentanaProgreso {
 public:
  explicit RecordingWindow(Shown& shown) : shown_(shown) {}
  void MostrarBarra(bool visible) override { shown_.bar = visible; }
  void MostrarFinal(const std::string& label) override { shown_.final_label = label; }
  void Finalizar() override { shown_.finished = true; }

 private:
  // A reference, not a copy: resetting the test's Shown with Shown() also resets what the next
  // window writes into.
  Shown& shown_;
};

// Each test gets a fresh temporary root with the client installation under app_, a sysinfo daemon,
// and a python http.server publishing served_ on a free loopback port. admin_ is the object under
// test.
class UpdateAdministratorTest : public ::testing::Test {
 protected:
  // Work that cannot fail fatally goes here; the checks that must stop a test go in SetUp, since a
  // fatal assertion there ends the test before its body runs.
  UpdateAdministratorTest() {
    TOvSysInfoStub::ClearCaches();
    // Reattempts in the stub then go on at once instead of waiting out a sleep.
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    unsetenv("WINDIR");
    // Needs app_, which is initialised before this body because it is declared after root_ and
    // ahead of it.
    WriteClientInstallation(app_, TOvApplication::GetTerminalName());
    fs::create_directories(served_);
    daemon_ = std::make_unique<SysInfoDaemon>();
    // The port is free when chosen but the server is only starting. SetUp waits until it accepts
    // connections.
    http_port_ = FreeLoopbackPort();
    http_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", std::to_string(http_port_), "--bind", "127.0.0.1",
        "--directory", served_.string()});
  }
  // The Set* hooks are static, so they would otherwise carry one test's window factory, folder
  // chooser or program parameters into the next test.
  ~UpdateAdministratorTest() override {
    TOvSysInfoStub::SetReattemptSleeper(nullptr);
    TUpdateAdministrator::SetFabricaVentana(nullptr);
    TUpdateAdministrator::SetElegirCarpeta(nullptr);
    TUpdateAdministrator::SetParametrosPrograma({});
  }

  void SetUp() override {
    // A dead daemon would make every sysinfo call fail, so the test stops here rather than with
    // misleading version mismatches.
    ASSERT_TRUE(daemon_->running());
    // Polls because the python server binds some time after its process starts.
    ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(http_port_); }));
    // Known only after the installation exists. WriteList and WriteSources append their file names
    // to this string.
    working_ = ObtenerWorkingDir("1001");
  }

  // Publishes `name` as "<name>.zip" holding it, with its digest beside it;
  // a `unix_mode` (with its type bits) is kept in the archive.
  void Publish(const std::string& name, const std::string& content, const fs::path& where,
               uint32_t unix_mode = 0) {
    // Always the same name for the same file, and ZIP_TRUNCATE replaces an earlier archive, so
    // loops can republish.
    const fs::path archive = where / (name + ".zip");
    fs::create_directories(where);
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // A freep of 0 leaves the buffer owned by `content`. libzip reads it at zip_close, which
    // happens before this function returns.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Zero means no mode is stored, and the extractor decides.
    if (unix_mode != 0)
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, unix_mode << 16);
    ASSERT_EQ(zip_close(z), 0);
    // The digest covers the finished archive, so it has to follow zip_close. Rewriting the .zip
    // afterwards, as the group test does with "tocado", breaks the match.
    const std::string bytes = ReadFile(archive);
    Sha256Stream hash;
    hash.Update(bytes.data(), bytes.size());
    // sha256sum layout: hex digest, two spaces, file name, newline.
    WriteFile(where / (name + ".zip.sha256"), hash.HexDigest() + "  " + name + ".zip\n");
  }
  void Publish(const std::string& name, const std::string& content) {
    Publish(name, content, served_);
  }

  // Replaces the whole list on each call, so loop tests can rewrite it per case.
  void WriteList(const std::vector<Row>& rows) {
    Recordset list;
    AppendFileListFields(list);
    for (const Row& row : rows) {
      std::vector<Variant> values;
      // The values go in the same column order as AppendFileListFields: thirteen texts, then the
      // module, then a null. Among the texts, the archive name is the name plus ".zip" and the
      // check mode is kVerificacionPorNumero.
      for (const std::string& text :
           {row.group, std::string("OVAPLICATIONCLIENTFOLDER"), std::string(), std::string(),
            row.name + ".zip", row.name, std::string("N"), std::string(kVerificacionPorNumero),
            row.minimum_version, std::string("N"), std::string(), std::string("N"),
            std::string()}) {
        values.push_back(Variant::String(text));
      }
      values.push_back(Variant::I4(row.module));
      values.push_back(Variant::Null());
      list.AppendRow(std::move(values));
    }
    fs::create_directories(working_);
    // Written where the administrator reads its list for installation 1001.
    SaveRecordsetXmlFile(list, working_ + kFilesList);
  }

  // Five text fields of width 200 and an integer Puerto. Rows keep the order of `sources`, which
  // matters because outside express mode the first source is the one used.
  void WriteSources(const std::vector<TFuenteActualizacion>& sources) {
    Recordset list;
    for (const char* field : {"TipoConexionActualizacion", "NombreServer", "DireccionActualizacion",
                              "UsuarioFTP_HTTP", "ClaveFTP_HTTP"}) {
      list.AppendField(field, adVarWChar, 200);
    }
    list.AppendField("Puerto", adInteger);
    for (const TFuenteActualizacion& source : sources) {
      // The source's server goes into DireccionActualizacion; NombreServer is always "Servidor".
      list.AppendRow({Variant::String(source.tipo), Variant::String("Servidor"),
                      Variant::String(source.servidor), Variant::String(source.usuario),
                      Variant::String(source.password), Variant::I4(source.puerto)});
    }
    fs::create_directories(working_);
    SaveRecordsetXmlFile(list, working_ + kSourcesList);
  }

  // The HTTP source carries its port inside the address and leaves the port field 0. The FTP
  // source in the stop test passes the port separately instead.
  TFuenteActualizacion Http() const {
    return {"HTTP", "127.0.0.1:" + std::to_string(http_port_), "", "", 0};
  }
  // Reads the version of the installed copy, not of the published one.
  std::string Version(const std::string& name) const { return ReadFileVersion(app_ / name); }

  TempRoot root_;
  // Depends on root_ being declared above, because members initialise in declaration order.
  fs::path app_ = root_ / "app";
  fs::path served_ = root_ / "srv";
  std::string working_;
  // Declared after root_ so that, destroyed in reverse order, the daemon and the HTTP server stop
  // before root_ goes away.
  std::unique_ptr<SysInfoDaemon> daemon_;
  uint16_t http_port_ = 0;
  std::unique_ptr<Subprocess> http_;
  // Declared last, so it is destroyed first, while both servers are still up.
  TUpdateAdministrator admin_;
};

// Four rows: "prog" is out of date and published; "tocado" is published but its archive is changed
// afterwards; "vigente" is already newer than its minimum; "otro" is in another group. Only "prog"
// may change.
TEST_F(UpdateAdministratorTest, AGroupUpdateInstallsWhatIsOutOfDateAndListsWhatFailed) {
  WriteVersionedFile(app_ / "prog", "8.91.0.1");
  WriteVersionedFile(app_ / "tocado", "8.91.0.1");
  WriteVersionedFile(app_ / "vigente", "8.91.0.5");
  WriteVersionedFile(app_ / "otro", "1.0.0.0");
  Publish("prog", VersionedElf("8.91.0.2"));
  Publish("tocado", VersionedElf("8.91.0.2"));
  // Overwrites the archive but keeps the old .sha256, so the digest check refuses "tocado" before
  // anything is extracted.
  WriteFile(served_ / "tocado.zip", "cambiado después de publicarse");
  WriteList({{kGrupoPlataformaCliente, 0, "prog", "8.91.0.2"},
             {kGrupoPlataformaCliente, 0, "tocado", "8.91.0.2"},
             {kGrupoPlataformaCliente, 0, "vigente", "8.91.0.2"},
             {kGrupoEjecutableCliente, 0, "otro", "9.0.0.0"}});

  // The expectation that the result begins with " PLAT:" shows that this earlier text is not kept
  // ahead of the new lines.
  std::string errores = "de antes";
  // The result is false even though "prog" installed: one failed file is enough.
  EXPECT_FALSE(admin_.ActualizarPlataformaClienteEx("", "", Http(), true, kGrupoPlataformaCliente,
                                                    errores, "1001"));
  EXPECT_EQ(Version("prog"), "8.91.0.2");
  EXPECT_EQ(Version("tocado"), "8.91.0.1");  // refused: nothing of it installed
  EXPECT_EQ(Version("vigente"), "8.91.0.5");
  EXPECT_EQ(Version("otro"), "1.0.0.0");  // another group
  // rfind with position 0 is a starts-with test. The line is " PLAT:", the full installed path,
  // then the reason in parentheses.
  EXPECT_EQ(errores.rfind(" PLAT:" + (app_ / "tocado").string() + " (", 0), 0u) << errores;
  // Exactly one newline, so there is a single error line, for "tocado" only.
  EXPECT_EQ(std::count(errores.begin(), errores.end(), '\n'), 1) << errores;
  EXPECT_EQ(errores.substr(errores.size() - 3), ")\r\n");
  // The client folder with a trailing separator.
  EXPECT_EQ(admin_.CarpetaRelanzamiento(), app_.string() + "/");
}

// Sources that stop in the middle of a download: the file fails with its
// line in `Errores`, the installed copy stays as it was and nothing fetched
// is left behind (the HTTP one: kHttpThatHangsUp, update_fixtures.h).

// pyftpdlib serving a folder, whose process ends once it has sent the first
// block of a ".zip" file.
constexpr const char* kFtpThatStops = R"(
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

class StopsAfterOneBlock:
    def __init__(self, f):
        self.f = f
        self.blocks = 0
    def read(self, n):
        self.blocks += 1
        if self.blocks > 1:
            os._exit(0)
        return self.f.read(min(n, 1000))
    def __getattr__(self, name):
        return getattr(self.f, name)

class Files(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        return StopsAfterOneBlock(f) if filename.endswith('.zip') else f

users = DummyAuthorizer()
users.add_user('actualizador', 'clave', sys.argv[2], perm='elr')
FTPHandler.authorizer = users
FTPHandler.abstracted_fs = Files
FTPHandler.use_sendfile = False
FTPServer(('127.0.0.1', int(sys.argv[1])), FTPHandler).serve_forever()
)";

TEST_F(UpdateAdministratorTest, ASourceThatStopsMidDownloadFailsTheFileAndKeepsTheInstalledOne) {
  // Big enough not to fit in the first block the servers send.
  std::string published = VersionedElf("8.91.0.2") + std::string(256 * 1024, '\0');
  // Changes every seventh byte by the low byte of its index, so the padding is not one repeated
  // byte.
  for (size_t i = 0; i < published.size(); i += 7) published[i] ^= static_cast<char>(i);
  Publish("prog", published);
  // Each pass restores the installed file and the list, so the HTTP pass leaves nothing that
  // decides the FTP one.
  for (const std::string type : {"HTTP", "FTP"}) {
    SCOPED_TRACE(type);
    WriteVersionedFile(app_ / "prog", "8.91.0.1");
    const std::string installed = ReadFile(app_ / "prog");
    WriteList({{kGrupoPlataformaCliente, 0, "prog", "8.91.0.2"}});
    const uint16_t port = FreeLoopbackPort();
    const bool http = type == "HTTP";
    // Lives for one pass, so each source gets its own freshly started server.
    Subprocess server(http ? std::vector<std::string>{"/usr/bin/python3", "-c", kHttpThatHangsUp,
                                                      std::to_string(port)}
                           : std::vector<std::string>{"/usr/bin/python3", "-c", kFtpThatStops,
                                                      std::to_string(port), served_.string()});
    ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(port); }));
    // User, password and port match what the FTP script registers and listens on.
    const TFuenteActualizacion source =
        http ? TFuenteActualizacion{"HTTP", "127.0.0.1:" + std::to_string(port), "", "", 0}
             : TFuenteActualizacion{"FTP", "127.0.0.1", "actualizador", "clave", port};

    std::string errores;
    EXPECT_FALSE(admin_.ActualizarPlataformaClienteEx("", "", source, false,
                                                      kGrupoPlataformaCliente, errores, "1001"));
    // The reason names the archive that could not be obtained, "prog.zip".
    EXPECT_EQ(errores.rfind(" PLAT:" + (app_ / "prog").string() +
                                " (No fue posible obtener el archivo prog.zip: ",
                            0),
              0u)
        << errores;
    EXPECT_EQ(std::count(errores.begin(), errores.end(), '\n'), 1) << errores;
    // Byte for byte as before, so a partial download never replaced the installed copy.
    EXPECT_EQ(ReadFile(app_ / "prog"), installed);
    // No temporary download folder is left in the working directory.
    EXPECT_FALSE(fs::exists(working_ + "TmpUpd"));
  }
}

// Nothing is published for "cliente", so the fetch fails. Executable updates report the failure
// with an " EJE:" line where platform updates use " PLAT:".
TEST_F(UpdateAdministratorTest, AClientProgramThatFailsGivesAnEjeLine) {
  WriteVersionedFile(app_ / "cliente", "1.0.0.0");
  WriteList({{kGrupoEjecutableCliente, 0, "cliente", "2.0.0.0"}});  // not published
  std::string errores;
  EXPECT_FALSE(admin_.ActualizarEjecutableEx("cliente", "", Http(), false, errores, "1001"));
  EXPECT_EQ(errores.rfind(" EJE:" + (app_ / "cliente").string() + " (", 0), 0u) << errores;
}

TEST_F(UpdateAdministratorTest, ACancelledUpdateIsNoSuccessAndKeepsWhatWasInstalled) {
  WriteVersionedFile(app_ / "uno", "8.91.0.1");
  WriteVersionedFile(app_ / "dos", "8.91.0.1");
  Publish("uno", VersionedElf("8.91.0.2"));
  Publish("dos", VersionedElf("8.91.0.2"));
  WriteList({{kGrupoPlataformaCliente, 0, "uno", "8.91.0.2"},
             {kGrupoPlataformaCliente, 0, "dos", "8.91.0.2"}});
  // The window asks to cancel after its second move. The expectations show "uno" installed and
  // "dos" untouched when the cancel takes effect.
  TUpdateAdministrator::SetFabricaVentana(
      [](const std::string&) { return std::make_unique<CancellingWindow>(1); });
  std::string errores;
  EXPECT_FALSE(admin_.ActualizarPlataformaClienteEx("", "", Http(), false, kGrupoPlataformaCliente,
                                                    errores, "1001"));
  // The whole text is the cancel message and CRLF; no per-file line is added.
  EXPECT_EQ(errores, std::string(kCanceladaPorUsuario) + "\r\n");
  EXPECT_EQ(Version("uno"), "8.91.0.2");
  EXPECT_EQ(Version("dos"), "8.91.0.1");
}

// After a package was installed the client programs built on it are deleted,
// but only when it was installed: a fetched package no newer than the
// installed one changes nothing.
TEST_F(UpdateAdministratorTest, ClientProgramsAreDeletedOnlyWhenAPackageWasInstalled) {
  struct Case {
    std::string published;
    bool installed;
  };
  // Each case rewrites all three installed files, so the deletion in the second case starts from a
  // present "cliente".
  for (const Case& c : {Case{"8.91.0.1", false}, Case{"8.91.0.3", true}}) {
    SCOPED_TRACE(c.published);
    WriteVersionedFile(app_ / "paquete.bpl", "8.91.0.1");
    WriteVersionedFile(app_ / "cliente", "1.0.0.0");
    WriteVersionedFile(app_ / "ADORTL70.BPL", "1.0.0.0");
    Publish("paquete.bpl", VersionedElf(c.published));
    // "de-un-modulo" (module 4) is neither installed nor published, yet the call must succeed, so
    // the manual group's filter leaves that row out. "ADORTL70.BPL" sits in the administrator
    // group and must survive.
    WriteList({{kGrupoPlataformaComunCliente, 0, "paquete.bpl", "8.91.0.2"},
               {kGrupoPlataformaComunCliente, 4, "de-un-modulo", "9.0.0.0"},
               {kGrupoEjecutableCliente, 3, "cliente", "1.0.0.0"},
               {kGrupoAdministrador, 0, "ADORTL70.BPL", "1.0.0.0"}});
    std::string errores;
    EXPECT_TRUE(admin_.ActualizarPlataformaClienteEx("", "", Http(), false, kGrupoUpdateManual,
                                                     errores, "1001"))
        << errores;
    // The installed copy changes only when the fetched one is newer.
    EXPECT_EQ(Version("paquete.bpl"), c.installed ? c.published : "8.91.0.1");
    EXPECT_EQ(fs::exists(app_ / "cliente"), !c.installed);
    // Never deleted, whichever case runs.
    EXPECT_TRUE(fs::exists(app_ / "ADORTL70.BPL"));
  }
}

// A manual update shows how many files it installed: a fetched file no
// newer than the installed one is no installed file.
TEST_F(UpdateAdministratorTest, AManualUpdateCountsTheFilesItInstalled) {
  // "uno" is published newer and counts. "dos" is published at its installed version: it is
  // fetched but not counted, so the label says 1.
  WriteVersionedFile(app_ / "uno", "8.91.0.1");
  WriteVersionedFile(app_ / "dos", "8.91.0.1");
  Publish("uno", VersionedElf("8.91.0.2"));
  Publish("dos", VersionedElf("8.91.0.1"));
  WriteList({{kGrupoPlataformaCliente, 0, "uno", "8.91.0.2"},
             {kGrupoPlataformaComunCompartido, 0, "dos", "8.91.0.2"}});
  Shown shown;
  // Captures `shown` by reference. It lives to the end of the test, past both windows, and the
  // destructor drops the factory.
  TUpdateAdministrator::SetFabricaVentana(
      [&](const std::string&) { return std::make_unique<RecordingWindow>(shown); });
  // Given like the program's own command line, with the group first and the caller's folder
  // second. A first entry of "updatemanual" makes it a manual update, so the window is left open.
  TUpdateAdministrator::SetParametrosPrograma({"updatemanual", "/opt/llamador"});
  std::string errores;
  EXPECT_TRUE(admin_.ActualizarPlataformaClienteEx("", "", Http(), false, kGrupoUpdateManual,
                                                   errores, "1001"))
      << errores;
  EXPECT_TRUE(shown.bar);
  EXPECT_EQ(shown.final_label, "Archivos actualizados: 1");
  EXPECT_FALSE(shown.finished);

  // Outside a manual update the window is finished; one entry shows no bar.
  TUpdateAdministrator::SetParametrosPrograma({kGrupoPlataformaCliente});
  shown = Shown();
  EXPECT_TRUE(admin_.ActualizarPlataformaClienteEx("", "", Http(), false, kGrupoPlataformaCliente,
                                                   errores, "1001"));
  EXPECT_FALSE(shown.bar);
  EXPECT_TRUE(shown.finished);
}

// For the group "PlataformaModulo" the caller's program names the module:
// leading blanks are allowed, anything else after the number is no number.
TEST_F(UpdateAdministratorTest, APlatformModuleUpdateFiltersOnTheModuleItNames) {
  // invocado is passed as the caller's program and read with ModuloDeTexto. "  12" gives 12, so
  // only m12 is taken. "12 " and "doce" give -1, and then every module's row is updated.
  struct Case {
    std::string invocado;
    bool other_updated;
  };
  Publish("m12", VersionedElf("2.0.0.0"));
  Publish("m13", VersionedElf("2.0.0.0"));
  WriteList({{kGrupoPlataformaModulo, 12, "m12", "2.0.0.0"},
             {kGrupoPlataformaModulo, 13, "m13", "2.0.0.0"}});
  for (const Case& c : {Case{"  12", false}, Case{"12 ", true}, Case{"doce", true}}) {
    SCOPED_TRACE("'" + c.invocado + "'");
    WriteVersionedFile(app_ / "m12", "1.0.0.0");
    WriteVersionedFile(app_ / "m13", "1.0.0.0");
    std::string errores;
    EXPECT_TRUE(admin_.ActualizarPlataformaClienteEx(c.invocado, "", Http(), false,
                                                     kGrupoPlataformaModulo, errores, "1001"))
        << errores;
    EXPECT_EQ(Version("m12"), "2.0.0.0");
    EXPECT_EQ(Version("m13"), c.other_updated ? "2.0.0.0" : "1.0.0.0");
  }
}

// In express mode the network folder is asked for even though a source is listed. Nothing is
// published at that source, so using it would fail.
TEST_F(UpdateAdministratorTest, ExpressModeWithoutANetworkFolderAsksForTheFolder) {
  WriteVersionedFile(app_ / "prog", "1.0.0.0");
  const fs::path share = root_ / "red";
  Publish("prog", VersionedElf("2.0.0.0"), share);
  WriteList({{kGrupoEjecutableCliente, 0, "prog", "2.0.0.0"}});
  WriteSources({Http()});  // nothing published there: it must not be used
  // Switches installation 1001 to express mode.
  SetUpdateExpress("1001", true);
  int asked = 0;
  // The first answer names a folder that does not exist and must lead to a second question; the
  // second answer is the share. `share` is captured by reference and the hook is replaced before
  // it goes out of scope.
  TUpdateAdministrator::SetElegirCarpeta([&]() -> std::optional<std::string> {
    ++asked;
    if (asked == 1) return (root_ / "no-existe").string();  // asked again
    return share.string();
  });
  EXPECT_TRUE(admin_.ActualizarEjecutable("prog", "", false, "1001"));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Version("prog"), "2.0.0.0");

  // No folder given: the update does not run.
  WriteVersionedFile(app_ / "prog", "1.0.0.0");
  // Declining to name a folder ends the call with false before anything is fetched.
  TUpdateAdministrator::SetElegirCarpeta([]() { return std::nullopt; });
  EXPECT_FALSE(admin_.ActualizarEjecutable("prog", "", false, "1001"));
  EXPECT_EQ(Version("prog"), "1.0.0.0");
}

TEST_F(UpdateAdministratorTest, OutsideExpressModeTheFirstSourceServes) {
  WriteVersionedFile(app_ / "prog", "1.0.0.0");
  Publish("prog", VersionedElf("2.0.0.0"));
  WriteList({{kGrupoEjecutableCliente, 0, "prog", "2.0.0.0"}});
  WriteSources({Http()});
  // Any call to the chooser fails the test, because the listed source must be enough.
  TUpdateAdministrator::SetElegirCarpeta([]() -> std::optional<std::string> {
    ADD_FAILURE() << "no folder is asked for while a source serves";
    return std::nullopt;
  });
  EXPECT_TRUE(admin_.ActualizarEjecutable("prog", "", false, "1001"));
  EXPECT_EQ(Version("prog"), "2.0.0.0");
}

TEST_F(UpdateAdministratorTest, TheAutomationClassAnswersByName) {
  WriteVersionedFile(app_ / "uno", "8.91.0.1");
  WriteList({{kGrupoPlataformaCliente, 0, "uno", "8.91.0.2"},
             {kGrupoEjecutableCliente, 7, "siete", "1.0.0.0"}});
  // Created in process from the class info. The registration test reaches the same class across
  // processes.
  DispatchPtr object = UpdateAdministratorClassInfo().create();
  Variant errores = Variant::String("");
  // The automation form takes the source split into tipo, servidor, usuario, password and puerto,
  // then the flag, the group, the errors by reference and the installation key.
  Variant result = CallByName(*object, "ActualizarPlataformaClienteEx", DISPATCH_METHOD,
                              {Variant::String(""), Variant::String(""), Variant::String("HTTP"),
                               Variant::String("127.0.0.1:" + std::to_string(http_port_)),
                               Variant::String(""), Variant::String(""), Variant::I4(0),
                               Variant::Bool(false), Variant::String(kGrupoPlataformaCliente),
                               Variant::ByRef(&errores), Variant::String("1001")});
  EXPECT_FALSE(result.ToBool());
  // "uno" is not published, so the only expected line is its " PLAT:" failure. "siete" is in
  // another group.
  EXPECT_EQ(errores.ToText().rfind(" PLAT:" + (app_ / "uno").string(), 0), 0u);

  // An empty module recordset touches nothing and succeeds.
  auto none = std::make_shared<Recordset>();
  // A recordset with the NumeroModulo field but no rows: no module is chosen, so the address "x"
  // is never contacted.
  none->AppendField("NumeroModulo", adInteger);
  errores = Variant::String("");
  result = CallByName(*object, "ActualizarModulos", DISPATCH_METHOD,
                      {Variant::String(""), Variant::String("HTTP"), Variant::String("x"),
                       Variant::String(""), Variant::String(""), Variant::I4(0),
                       Variant::Dispatch(none), Variant::ByRef(&errores), Variant::String("1001")});
  EXPECT_TRUE(result.ToBool());
  EXPECT_EQ(errores.ToText(), "");

  // The call answers false for module 7, whose only row names a file that is not installed.
  EXPECT_FALSE(CallByName(*object, "EliminarArchivosVelmo", DISPATCH_METHOD,
                          {Variant::I4(7), Variant::String("1001")})
                   .ToBool());
}

TEST_F(UpdateAdministratorTest, EliminarArchivosVelmoDeletesTheFilesOfTheModules) {
  WriteFile(app_ / "sueldos", "x");
  WriteFile(app_ / "global", "x");
  WriteFile(app_ / "plataforma", "x");
  // An empty minimum version is enough, because deleting compares nothing. "no-instalado" is
  // missing from disk and does not make the call fail.
  WriteList({{kGrupoEjecutableCliente, 8, "sueldos", ""},
             {kGrupoPlataformaCliente, 0, "plataforma", ""},
             {kGrupoEjecutableCliente, 11, "global", ""},
             {kGrupoEjecutableCliente, 8, "no-instalado", ""}});
  // After maSueldos, "sueldos" (module 8) is gone and "global" (module 11) is still there.
  EXPECT_TRUE(admin_.EliminarArchivosVelmo(maSueldos, "1001"));
  EXPECT_FALSE(fs::exists(app_ / "sueldos"));
  EXPECT_TRUE(fs::exists(app_ / "global"));
  // maTodos then takes "global" as well.
  EXPECT_TRUE(admin_.EliminarArchivosVelmo(maTodos, "1001"));
  EXPECT_FALSE(fs::exists(app_ / "global"));
  EXPECT_TRUE(fs::exists(app_ / "plataforma"));  // module 0 is no module
}

// The list comes from the server: what it names is deleted only inside the
// client folder. Names that lead out are refused (the call answers false)
// and the walk goes on with the next row.
TEST_F(UpdateAdministratorTest, EliminarArchivosVelmoDeletesOnlyInsideTheClientFolder) {
  // Raises the text log level so that refusals reach the log files read below.
  WriteFile(root_ / "var/lib/Orvex/Log.Ini",
            ReplaceAll(LogIniDefaultConfig((root_ / "var/lib/Orvex/Logs/").string()),
                       "Archivo_Texto_Nivel=1\n", "Archivo_Texto_Nivel=4095\n"));
  // Called before and after the test, so these log settings apply only here.
  ResetLogFileForTests();
  const fs::path outside = root_ / "fuera";
  WriteFile(outside / "victima", "no se toca");
  WriteFile(app_ / "SUELDOS", "x");
  WriteFile(app_ / "sub/propio", "x");
  // A directory link leading out, and a file link to the file outside; each must be refused or
  // deleted only as a link.
  fs::create_directory_symlink(outside, app_ / "enlace");
  fs::create_symlink(outside / "victima", app_ / "puntero");
  // The refused rows: an absolute path, ".." with either separator, and a path through the linked
  // directory. They come before valid rows, so the walk must go on after each refusal.
  WriteList({{kGrupoEjecutableCliente, 8, (outside / "victima").string(), ""},
             {kGrupoEjecutableCliente, 8, "../fuera/victima", ""},
             {kGrupoEjecutableCliente, 8, "..\\fuera\\victima", ""},
             {kGrupoEjecutableCliente, 8, "enlace/victima", ""},
             {kGrupoEjecutableCliente, 8, "puntero", ""},
             {kGrupoEjecutableCliente, 8, "sueldos", ""},
             {kGrupoEjecutableCliente, 8, "sub\\propio", ""}});

  // False because some rows were refused, although the valid ones were still deleted.
  EXPECT_FALSE(admin_.EliminarArchivosVelmo(maSueldos, "1001"));
  EXPECT_EQ(ReadFile(outside / "victima"), "no se toca");
  EXPECT_TRUE(fs::is_symlink(app_ / "enlace"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ / "puntero")))  // the link itself, in the folder
      << "a link in the file's place is deleted as a link";
  // The row says "sueldos" and the file is "SUELDOS", so names match regardless of case.
  EXPECT_FALSE(fs::exists(app_ / "SUELDOS"));  // named in another case
  // A backslash in the list works as a folder separator.
  EXPECT_FALSE(fs::exists(app_ / "sub/propio"));

  std::string log;
  for (const auto& entry : fs::directory_iterator(root_ / "var/lib/Orvex/Logs"))
    log += ReadFile(entry.path());
  for (const std::string& refused :
       {"\"" + (outside / "victima").string() + "\": es una ruta absoluta",
        std::string("\"../fuera/victima\": sube de carpeta con \"..\""),
        std::string("\"..\\fuera\\victima\": sube de carpeta con \"..\""),
        std::string("\"enlace/victima\": pasa por un enlace")}) {
    // Each refusal is logged with the name in quotes and its reason.
    EXPECT_NE(log.find("TUpdateAdministrator.EliminarArchivosVelmo. No se borra " + refused),
              std::string::npos)
        << refused << "\n"
        << log;
  }
  ResetLogFileForTests();
}

TEST_F(UpdateAdministratorTest, TheCommandLineUpdatesTheInstallationItNames) {
  WriteVersionedFile(app_ / "prog", "8.91.0.1");
  Publish("prog", VersionedElf("8.91.0.2"));
  WriteList({{kGrupoPlataformaCliente, 0, "prog", "8.91.0.2"}});
  WriteSources({Http()});
  const std::string program = BinPath("VelmoUpdateAdministrator");

  // With no arguments the program exits with 0 and updates nothing.
  RunResult nothing = test::Run({program});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(Version("prog"), "8.91.0.1");

  // Group, caller's folder and the key; the source comes from the written sources list.
  RunResult run = test::Run({program, kGrupoPlataformaCliente, "/opt/llamador", "/hlnumber=1001"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Version("prog"), "8.91.0.2") << run.err;
}

// The update administrator cannot replace its own running program: a new
// copy goes to the "DAS" folder of its client folder, and when its caller
// asked for a relaunch the copy there is started with the caller's
// parameters. Here the whole road runs from the program's command line, as
// the client runtime starts it.
TEST_F(UpdateAdministratorTest, UpdatingItselfInstallsIntoDasAndRelaunchesTheNewCopy) {
  const fs::path started = root_ / "relanzado.txt";
  // The new copy is a shell script that records its working directory and its arguments. That
  // makes the relaunch, its folder and its parameters visible.
  const std::string new_copy =
      "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + started.string() + "'\n";
  // Stored with its regular-file type and 0755, so the copy extracted into the DAS folder can be
  // run.
  Publish(kUpdateAdministratorProgram, new_copy, served_, S_IFREG | 0755);
  WriteList({{kGrupoActualizador, 0, kUpdateAdministratorProgram, "9.0.0.0"}});
  WriteSources({Http()});

  RunResult run = test::Run({BinPath("VelmoUpdateAdministrator"), kGrupoEjecutableCliente,
                             kUpdateAdministratorProgram, "/hlnumber=1001", "otro valor"});
  EXPECT_EQ(run.status, 0) << run.err;
  const fs::path das = app_ / "DAS";
  EXPECT_EQ(ReadFile(das / kUpdateAdministratorProgram), new_copy);
  // The relaunched copy runs apart from the finished program, so the test waits until its output
  // ends with a newline, that is, until printf has finished.
  ASSERT_TRUE(Eventually([&] { return ReadFile(started).ends_with("\n"); })) << run.err;
  EXPECT_EQ(ReadFile(started), das.string() + "\n/hlnumber=1001\notro valor\n");
  // A DAS folder also appears in the working directory.
  EXPECT_TRUE(fs::is_directory(working_ + "DAS"));
}

TEST_F(UpdateAdministratorTest, RegisteredItServesItsClassToOtherProcesses) {
  const std::string program = BinPath("VelmoUpdateAdministrator");
  // Registration is a separate run of the program that must exit with 0 before the class can be
  // found.
  ASSERT_EQ(test::Run({program, "/regserver"}).status, 0);
  std::optional<ServerClass> found = FindServerClass(kUpdateAdministratorClass);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->clsid, kUpdateAdministratorClsid);

  WriteVersionedFile(app_ / "cliente", "1.0.0.0");
  WriteList({{kGrupoEjecutableCliente, 0, "cliente", "2.0.0.0"}});  // not published
  // Created through the registration, so calls cross into another process.
  DispatchPtr updater = CreateAutomationObject(kUpdateAdministratorClass);
  Variant errores = Variant::String("previo\r\n");
  Variant result =
      CallByName(*updater, "ActualizarEjecutableEx", DISPATCH_METHOD,
                 {Variant::String("cliente"), Variant::String(""), Variant::String("HTTP"),
                  Variant::String("127.0.0.1:" + std::to_string(http_port_)), Variant::String(""),
                  Variant::String(""), Variant::I4(0), Variant::Bool(false),
                  Variant::ByRef(&errores), Variant::String("1001")});
  EXPECT_FALSE(result.ToBool());
  // Not cleared first: the earlier text stays ahead of the new line.
  EXPECT_EQ(errores.ToText().rfind("previo\r\n EJE:" + (app_ / "cliente").string(), 0), 0u)
      << errores.ToText();

  // The chosen modules travel as a recordset; only their files are fetched.
  WriteVersionedFile(app_ / "modulo5", "1.0.0.0");
  Publish("modulo5", VersionedElf("2.0.0.0"));
  WriteList({{kGrupoEjecutableCliente, 5, "modulo5", "2.0.0.0"},
             {kGrupoEjecutableCliente, 6, "modulo6", "2.0.0.0"}});  // not published
  auto modules = std::make_shared<Recordset>();
  modules->AppendField("NumeroModulo", adInteger);
  modules->AppendRow({Variant::I4(5)});
  errores = Variant::String("");
  result =
      CallByName(*updater, "ActualizarModulos", DISPATCH_METHOD,
                 {Variant::String(""), Variant::String("HTTP"),
                  Variant::String("127.0.0.1:" + std::to_string(http_port_)), Variant::String(""),
                  Variant::String(""), Variant::I4(0), Variant::Dispatch(modules),
                  Variant::ByRef(&errores), Variant::String("1001")});
  EXPECT_TRUE(result.ToBool()) << errores.ToText();
  EXPECT_EQ(Version("modulo5"), "2.0.0.0");

  // The object is released before local connections close, and both happen before unregistering,
  // so no client holds the server when it goes away.
  updater.reset();
  CloseLocalConnections();
  ASSERT_EQ(test::Run({program, "/unregserver"}).status, 0);
  // After /unregserver the class is no longer found.
  EXPECT_FALSE(FindServerClass(kUpdateAdministratorClass));
}

// Names match regardless of case, with or without a leading "/". The value starts after the first
// "=", so "a=b=c" gives "b=c"; a missing name gives "".
TEST(UpdateAdministratorCommandLine, NamedValues) {
  const std::vector<std::string> args = {"PlataformaCliente", "/opt/x", "/hlnumber=15", "a=b=c"};
  EXPECT_EQ(ValorNombrado(args, "HLNumber"), "15");
  EXPECT_EQ(ValorNombrado(args, "A"), "b=c");
  EXPECT_EQ(ValorNombrado(args, "Otro"), "");
  EXPECT_EQ(ValorNombrado({"HLNumber=7"}, "HLNumber"), "7");
}

TEST(UpdateAdministratorCommandLine, TheLocalKeyOfTheDescriptionFile) {
  TempRoot root;
  const fs::path file = root / "DESCRIP.INI";
  // The key is found regardless of case, with blanks around "=" and CRLF endings.
  WriteFile(file, "[Instalacion]\r\nNombre=Empresa\r\nhlnumber = 1001\r\n");
  EXPECT_EQ(LlaveDescripIni(file.string()), "1001");
  WriteFile(file, "[Instalacion]\r\nNombre=Empresa\r\n");
  // A missing key throws EUpdate, and so does a missing file.
  EXPECT_THROW(LlaveDescripIni(file.string()), EUpdate);
  EXPECT_THROW(LlaveDescripIni((root / "no-existe").string()), EUpdate);
  WriteFile(file, "HLNumber=1001\n");
  // The file is made writable by others, and that alone makes the read throw.
  fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
  EXPECT_THROW(LlaveDescripIni(file.string()), EUpdate);  // anyone could name another key
}

// Quotes in a group name are doubled. A true second argument gives no filter. "updatemanual"
// stands for module-0 rows of three platform groups.
TEST(UpdateAdministratorRules, GroupFilters) {
  EXPECT_EQ(FiltroGrupo("PlataformaCliente", false), "TipoGrupo = 'PlataformaCliente'");
  EXPECT_EQ(FiltroGrupo("O'Brien", false), "TipoGrupo = 'O''Brien'");
  EXPECT_EQ(FiltroGrupo("PlataformaCliente", true), "");
  EXPECT_EQ(FiltroGrupo("updatemanual", false),
            "(NumeroModulo = 0 and TipoGrupo = 'PlataformaCliente') OR "
            "(NumeroModulo = 0 and TipoGrupo = 'PlataformaComunCliente') OR "
            "(NumeroModulo = 0 and TipoGrupo = 'PlataformaComunCompartido')");
}

// Leading blanks and a minus sign are accepted. Trailing text, an empty text or a non-number gives
// -1.
TEST(UpdateAdministratorRules, ModuleNumbers) {
  const std::pair<std::string, int> cases[] = {{"12", 12}, {"  12", 12}, {"12 ", -1}, {"doce", -1},
                                               {"", -1},   {"-3", -3},   {"1x", -1}};
  for (const auto& [text, number] : cases) EXPECT_EQ(ModuloDeTexto(text), number) << text;
}

// The first two entries are dropped. Each remaining one is added as a space and the value in
// double quotes, so two entries give "".
TEST(UpdateAdministratorRules, RelaunchParameters) {
  EXPECT_EQ(ParametrosRelanzamiento({"PlataformaCliente", "/opt/x"}), "");
  EXPECT_EQ(ParametrosRelanzamiento({"PlataformaCliente", "/opt/x", "HLNumber=15", "a b"}),
            " \"HLNumber=15\" \"a b\"");
}

}  // namespace
}  // namespace orvex::test
