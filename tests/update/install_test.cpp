// The update's road through the real OvSysInfo: the installation's folders
// and settings read through the gateway, and a file fetched from a loopback
// HTTP server, verified and installed by the service, or refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/uOvApplication.h"
#include "platform/spawn.h"
#include "platform/state_root.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/sample_installation.h"
#include "tests/support/temp_root.h"
#include "tests/support/version_file.h"
#include "tests/support/wait.h"
#include "update/digest.h"
#include "update/file_version.h"
#include "update/uUpdate.h"
#include "update/udmConexion.h"
#include "update/update_error.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    TOvSysInfoStub::ClearCaches();
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    unsetenv("WINDIR");
    // Installation 1001: its client on this machine, its programs in R/app.
    WriteClientInstallation(app_, TOvApplication::GetTerminalName());
    fs::create_directories(served_);
    daemon_ = std::make_unique<SysInfoDaemon>();
    http_port_ = FreeLoopbackPort();
    http_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", std::to_string(http_port_), "--bind", "127.0.0.1",
        "--directory", served_.string()});
  }
  ~InstallTest() override { TOvSysInfoStub::SetReattemptSleeper(nullptr); }

  void SetUp() override {
    ASSERT_TRUE(daemon_->running());
    ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(http_port_); }));
  }

  void Publish(const std::string& archive, const std::string& content) {
    WriteFile(served_ / archive, content);
    Sha256Stream hash;
    hash.Update(content.data(), content.size());
    WriteFile(served_ / (archive + ".sha256"), hash.HexDigest() + "  " + archive + "\n");
  }

  TArchivoPedido Request(const std::string& archive) {
    TArchivoPedido file;
    file.carpeta_raiz = ObtenerCarpeta("1001", "OVAPLICATIONCLIENTFOLDER");
    file.nombre_comp = archive;
    file.nombre = archive.substr(0, archive.size() - 4);
    file.registrable = true;
    file.verificacion = "PorNumero";
    file.working_folder = ObtenerWorkingDir("1001");
    file.grupo = "PlataformaCliente";
    return file;
  }

  TFuenteActualizacion Source() const {
    return {"HTTP", "127.0.0.1:" + std::to_string(http_port_), "", "", 0};
  }

  TempRoot root_;
  fs::path app_ = root_ / "app";
  fs::path served_ = root_ / "srv";
  std::unique_ptr<SysInfoDaemon> daemon_;
  uint16_t http_port_ = 0;
  std::unique_ptr<Subprocess> http_;
  // Stands in for the unpacker: "x.zip" holds the file "x".
  TUnpacker unpacker_ = [](const std::string& folder, const std::string& archive) {
    fs::rename(folder + "/" + archive, folder + "/" + archive.substr(0, archive.size() - 4));
    return std::string();
  };
};

TEST_F(InstallTest, FoldersAndSettingsOfTheInstallation) {
  EXPECT_EQ(ObtenerCarpeta("1001", "OVAPLICATIONCLIENTFOLDER"), app_.string() + "/");
  EXPECT_EQ(ObtenerSystemDir("1001"), app_.string() + "/");
  EXPECT_EQ(ObtenerWorkingDir("1001"), (root_ / "var/lib/Orvex/1001/Wrk").string() + "/");
  EXPECT_EQ(ObtenerCarpeta("1001", "ovreportfolderclient"), app_.string() + "/Reportes");
  EXPECT_EQ(ObtenerCarpeta("1001", "OVCLIENTMOVILFOLDERPALM"),
            app_.string() + "/Dispositivos/Palm");
  EXPECT_EQ(ObtenerCarpeta("1001", "winsysdir"), (WindowsDir() / "system32").string());
  EXPECT_EQ(ObtenerCarpeta("1001", "FOLDER_FONTS"), WindowsDir().string() + "/Fonts");
  EXPECT_EQ(ObtenerCarpeta("1001", "NO_ES_UN_CODIGO"), "");

  EXPECT_FALSE(EsUpdateExpress("1001"));
  SetUpdateExpress("1001", true);
  EXPECT_TRUE(EsUpdateExpress("1001"));
  SetUpdateExpress("1001", false);
  EXPECT_FALSE(EsUpdateExpress("1001"));
  EXPECT_TRUE(EsUpdateAutomatico("1001"));
}

TEST_F(InstallTest, AVerifiedNewerFileIsInstalledThroughTheService) {
  WriteVersionedFile(app_ / "prog", "8.91.0.1");
  Publish("prog.zip", VersionedElf("8.91.0.2"));
  TdmConexion connection(Source(), nullptr, unpacker_);
  connection.ObtenerArchivo(Request("prog.zip"));
  EXPECT_EQ(ReadFileVersion(app_ / "prog"), "8.91.0.2");
  EXPECT_EQ(connection.RutasRegistrables(), std::vector<std::string>{(app_ / "prog").string()});
  EXPECT_FALSE(fs::exists(root_ / "var/lib/Orvex/1001/Wrk/TmpUpd"));
}

TEST_F(InstallTest, ATamperedArchiveLeavesTheInstalledFileAsItWas) {
  WriteVersionedFile(app_ / "prog", "8.91.0.1");
  Publish("prog.zip", VersionedElf("8.91.0.2"));
  WriteFile(served_ / "prog.zip", VersionedElf("8.91.0.9"));  // replaced after publication
  TdmConexion connection(Source(), nullptr, unpacker_);
  EXPECT_THROW(connection.ObtenerArchivo(Request("prog.zip")), EUpdate);
  EXPECT_EQ(ReadFileVersion(app_ / "prog"), "8.91.0.1");
  EXPECT_TRUE(connection.RutasRegistrables().empty());
}

TEST_F(InstallTest, TheServiceCopiesOnlyIntoTheInstallationsFolders) {
  WriteFile(root_ / "origen", "x");
  std::string backup, error;
  EXPECT_FALSE(ExecuteSysInfoCopy((root_ / "origen").string(), (root_ / "etc/fuera").string(),
                                  false, false, backup, error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(fs::exists(root_ / "etc/fuera"));
  EXPECT_TRUE(ExecuteSysInfoCopy((root_ / "origen").string(), (app_ / "copia").string(), false,
                                 false, backup, error))
      << error;
  EXPECT_EQ(ReadFile(app_ / "copia"), "x");
  EXPECT_TRUE(fs::exists(root_ / "origen"));  // a copy keeps its source
}

}  // namespace
}  // namespace orvex::test
