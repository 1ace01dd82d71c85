// Fetching from real update sources on loopback: Python's HTTP server,
// pyftpdlib's FTP server and a folder, with the digests checked as the files
// stream in, and the failures that must leave nothing to install.
#include "update/udmConexion.h"

#include "common/USharedMem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/ui_interface.h"
#include "platform/fs_access.h"
#include "platform/spawn.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"
#include "tests/update/update_fixtures.h"
#include "tests/support/version_file.h"
#include "tests/support/wait.h"
#include "update/digest.h"
#include "update/download_folder.h"
#include "update/file_version.h"
#include "update/update_error.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFtpUser = "actualizador";
constexpr const char* kFtpPassword = "clave-muy-secreta";

// The copy page that cancels once enough bytes came in.
class CancellingView : public TCopyView {
 public:
  void ShowBytes(uint64_t done, uint64_t) override { done_ = done; }
  bool CancelRequested() override { return done_ > 0; }

 private:
  uint64_t done_ = 0;
};

class ConexionTest : public ::testing::Test {
 protected:
  ConexionTest() {
    fs::create_directories(served_ / "pub/dos niveles");
    fs::create_directories(working_);
    // Stands in for the unpacker: "x.zip" holds the file "x".
    unpacker_ = [](const std::string& folder, const std::string& archive) {
      fs::rename(folder + "/" + archive, folder + "/" + archive.substr(0, archive.size() - 4));
      return std::string();
    };
  }

  // An archive on the source, with its digest file beside it unless told.
  std::string Publish(const std::string& relative, const std::string& content, bool digest = true) {
    WriteFile(served_ / relative, content);
    if (digest)
      WriteFile(served_ / (relative + ".sha256"),
                Sha256Of(content) + "  " + fs::path(relative).filename().string() + "\n");
    return content;
  }

  void StartHttp() {
    http_port_ = FreeLoopbackPort();
    http_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kPython, "-m", "http.server", std::to_string(http_port_), "--bind",
                                 "127.0.0.1", "--directory", served_.string()});
    ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(http_port_); }));
  }
  void StartFtp() {
    ftp_port_ = FreeLoopbackPort();
    ftp_ = std::make_unique<Subprocess>(std::vector<std::string>{
        kPython, "-m", "pyftpdlib", "-p", std::to_string(ftp_port_), "-i", "127.0.0.1", "-d",
        served_.string(), "-u", kFtpUser, "-P", kFtpPassword});
    ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(ftp_port_); }));
  }

  TFuenteActualizacion Source(const std::string& type) const {
    if (type == "HTTP")
      return {"http", "127.0.0.1:" + std::to_string(http_port_) + "/pub", "", "", 0};
    if (type == "FTP") return {"ftp", "127.0.0.1/pub", kFtpUser, kFtpPassword, ftp_port_};
    return {"Red", (served_ / "pub").string(), "", "", 0};
  }

  TArchivoPedido Request(const std::string& archive, const std::string& server_folder = "") const {
    TArchivoPedido file;
    file.carpeta_raiz = (root_ / "app").string();
    file.directorio_server = server_folder;
    file.nombre_comp = archive;
    file.nombre = archive.substr(0, archive.size() - 4);
    file.verificacion = "PorNumero";
    file.working_folder = working_.string() + "/";
    file.grupo = "PlataformaCliente";
    return file;
  }

  // Fetches into a fresh download folder; the archive's bytes.
  std::string Fetch(TdmConexion& connection, const TArchivoPedido& file) {
    TDownloadFolder folder(working_.string());
    connection.Descargar(file, folder);
    return ReadFile(folder.PathOf(file.nombre_comp));
  }

  // Every file below the root that holds `text`.
  std::vector<std::string> FilesHolding(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      if (entry.is_regular_file() && entry.path().string().find("/srv/") == std::string::npos &&
          ReadFile(entry.path()).find(text) != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  TempRoot root_;
  fs::path served_ = root_ / "srv";
  fs::path working_ = root_ / "var/lib/Orvex/1001";
  TUnpacker unpacker_;
  uint16_t http_port_ = 0, ftp_port_ = 0;
  std::unique_ptr<Subprocess> http_, ftp_;
};

TEST_F(ConexionTest, EverySourceTypeFetchesAndChecksThePublishedDigest) {
  StartHttp();
  StartFtp();
  const std::string archive =
      Publish("pub/dos niveles/mi archivo.zip", std::string(300000, 'a') + "fin");
  for (const char* type : {"RED", "HTTP", "FTP"}) {
    SCOPED_TRACE(type);
    TdmConexion connection(Source(type), nullptr, unpacker_);
    EXPECT_EQ(connection.TipoConexion(), type);
    EXPECT_EQ(Fetch(connection, Request("mi archivo.zip", "dos niveles")), archive);
    // The digest in the file list serves as well; a second file reuses the connection.
    TArchivoPedido listed = Request("mi archivo.zip", "/dos niveles/");
    listed.sha256 = ToUpper(Sha256Of(archive));
    EXPECT_EQ(Fetch(connection, listed), archive);
  }
}

TEST_F(ConexionTest, ATamperedArchiveIsRefusedAndNothingOfItStays) {
  StartHttp();
  StartFtp();
  Publish("pub/prog.zip", "contenido publicado");
  WriteFile(served_ / "pub/prog.zip", "contenido cambiado");  // after its digest was written
  for (const char* type : {"RED", "HTTP", "FTP"}) {
    SCOPED_TRACE(type);
    TdmConexion connection(Source(type), nullptr, unpacker_);
    try {
      connection.ObtenerArchivo(Request("prog.zip"));
      ADD_FAILURE() << "installed a tampered archive";
    } catch (const EUpdate& e) {
      EXPECT_EQ(std::string(e.what()),
                "El archivo prog.zip no coincide con su resumen SHA-256 publicado; no se instaló.");
    }
    EXPECT_FALSE(fs::exists(working_ / "TmpUpd"));
    EXPECT_FALSE(fs::exists(root_ / "app/prog"));
  }
  // A digest in the file list that the archive does not match fails it too,
  // and a malformed one is no digest at all.
  TdmConexion red(Source("RED"), nullptr, unpacker_);
  WriteFile(served_ / "pub/otro.zip", "otro");
  TArchivoPedido listed = Request("otro.zip");
  listed.sha256 = Sha256Of("distinto");
  EXPECT_THROW(red.ObtenerArchivo(listed), EUpdate);
  listed.sha256 = "abc";
  EXPECT_THROW(red.ObtenerArchivo(listed), EUpdate);
  WriteFile(served_ / "pub/otro.zip.sha256", "no es un resumen\n");
  EXPECT_THROW(red.ObtenerArchivo(Request("otro.zip")), EUpdate);
}

TEST_F(ConexionTest, WithoutADigestTheFileIsUnverifiedUnlessTheMachineRequiresOne) {
  StartHttp();
  const std::string archive = Publish("pub/libre.zip", "sin resumen", false);
  {
    TdmConexion connection(Source("HTTP"), nullptr, unpacker_);
    EXPECT_EQ(Fetch(connection, Request("libre.zip")), archive);
  }
  WriteFile(root_ / "var/lib/Orvex/Services.Ini", "[SysInfoService]\nRequireDigest=1\n");
  chmod((root_ / "var/lib/Orvex/Services.Ini").c_str(), 0644);
  TdmConexion connection(Source("HTTP"), nullptr, unpacker_);
  try {
    Fetch(connection, Request("libre.zip"));
    ADD_FAILURE() << "fetched an unverified file";
  } catch (const EUpdate& e) {
    EXPECT_EQ(std::string(e.what()),
              "No se publicó el resumen SHA-256 del archivo libre.zip y esta instalación exige "
              "verificarlo.");
  }
  // A settings file anyone may write does not set the machine's policy.
  chmod((root_ / "var/lib/Orvex/Services.Ini").c_str(), 0666);
  EXPECT_EQ(Fetch(connection, Request("libre.zip")), archive);
}

TEST_F(ConexionTest, AServerThatStopsMidDownloadLeavesTheInstalledFileAsItWas) {
  WriteVersionedFile(root_ / "app/prog", "8.91.0.1");
  const std::string installed = ReadFile(root_ / "app/prog");
  const uint16_t port = FreeLoopbackPort();
  Subprocess server({kPython, "-c", kHttpThatHangsUp, std::to_string(port)});
  ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(port); }));
  TdmConexion connection({"HTTP", "127.0.0.1:" + std::to_string(port), "", "", 0}, nullptr,
                         unpacker_);
  EXPECT_THROW(connection.ObtenerArchivo(Request("prog.zip")), EUpdate);
  EXPECT_EQ(ReadFile(root_ / "app/prog"), installed);
  EXPECT_FALSE(fs::exists(working_ / "TmpUpd"));
}

TEST_F(ConexionTest, CancelStopsTheTransferAsACancellation) {
  StartHttp();
  Publish("pub/grande.zip", std::string(8 << 20, 'g'));
  CancellingView view;
  TdmConexion connection(Source("HTTP"), &view, unpacker_);
  EXPECT_THROW(connection.ObtenerArchivo(Request("grande.zip")), EUpdateCancelled);
  EXPECT_FALSE(fs::exists(working_ / "TmpUpd"));
}

TEST_F(ConexionTest, ACurrentFileIsNotInstalledAndALeftoverIsCleared) {
  StartFtp();
  WriteVersionedFile(root_ / "app/prog", "8.91.0.1");
  Publish("pub/prog.zip", VersionedElf("8.91.0.1"));
  WriteFile(working_ / "TmpUpd/prog.zip", "resto de una ejecución anterior");
  TdmConexion connection(Source("FTP"), nullptr, unpacker_);
  connection.ObtenerArchivo(Request("prog.zip"));
  EXPECT_FALSE(fs::exists(working_ / "TmpUpd"));  // same version: nothing to install
  EXPECT_TRUE(connection.RutasRegistrables().empty());
  EXPECT_EQ(connection.UltimaCarpetaCliente(), (root_ / "app").string());
}

TEST_F(ConexionTest, FtpFoldersAndCredentials) {
  fs::create_directories(served_ / "a/b");
  StartFtp();
  TFuenteActualizacion source = Source("FTP");
  source.servidor = "127.0.0.1/a/b";
  {
    TdmConexion connection(source, nullptr, unpacker_);
    EXPECT_EQ(connection.CarpetaBaseFtp(), "a/b");
    EXPECT_EQ(connection.CarpetaFtpAlConectar(), "/a/b");
  }
  source.servidor = "127.0.0.1";
  {
    TdmConexion connection(source, nullptr, unpacker_);
    EXPECT_EQ(connection.CarpetaBaseFtp(), "/");
  }
  source.servidor = "127.0.0.1/no/existe";
  EXPECT_THROW(TdmConexion(source, nullptr, unpacker_), EUpdateNoSource);
  source.servidor = "127.0.0.1/pub";
  source.password = "otra-clave-secreta";
  try {
    TdmConexion connection(source, nullptr, unpacker_);
    ADD_FAILURE() << "logged on with a wrong password";
  } catch (const EUpdateNoSource& e) {
    EXPECT_EQ(std::string(e.what()), TdmConexion::kSinServidor);
  }
  source.password = kFtpPassword;
  TdmConexion connection(source, nullptr, unpacker_);
  EXPECT_THROW(connection.ObtenerArchivo(Request("no-esta.zip")), EUpdate);
  // Neither password reached a log or any other file.
  EXPECT_TRUE(FilesHolding(kFtpPassword).empty());
  EXPECT_TRUE(FilesHolding("otra-clave-secreta").empty());
}

TEST_F(ConexionTest, AnUnknownSourceTypeIsNoSource) {
  EXPECT_THROW(TdmConexion({"SMB", "srv", "", "", 0}, nullptr, unpacker_), EUpdateNoSource);
  TdmConexion red(Source("RED"), nullptr, unpacker_);
  try {
    red.ObtenerArchivo(Request("falta.zip"));
    ADD_FAILURE();
  } catch (const EUpdate& e) {
    EXPECT_EQ(std::string(e.what()),
              "No se encontró el archivo falta.zip.  Compruebe que el directorio y el nombre de "
              "archivo sean correctos.");
  }
}

TEST_F(ConexionTest, DigestFilesWrittenByTheScriptAreChecked) {
  const std::string archive = Publish("pub/con blancos.zip", "paquete", false);
  Publish("pub/otro.zip", "otro paquete", false);
  RunResult run =
      test::Run({ORVEX_SOURCE_DIR "/scripts/write-digests", (served_ / "pub").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(served_ / "pub/otro.zip.sha256"), Sha256Of("otro paquete") + "  otro.zip\n");
  EXPECT_FALSE(fs::exists(served_ / "pub/otro.zip.sha256.sha256"));
  TdmConexion red(Source("RED"), nullptr, unpacker_);
  EXPECT_EQ(Fetch(red, Request("con blancos.zip")), archive);
  WriteFile(served_ / "pub/con blancos.zip", "paquete cambiado");
  EXPECT_THROW(Fetch(red, Request("con blancos.zip")), EUpdate);
  EXPECT_NE(test::Run({ORVEX_SOURCE_DIR "/scripts/write-digests", (served_ / "no-existe").string()})
                .status,
            0);
}

TEST_F(ConexionTest, CancellingTheQuestionAboutARunningClientLeavesItsProgramUntouched) {
  WriteVersionedFile(root_ / "app/VelmoCli", "8.91.0.1");
  Publish("pub/VelmoCli.zip", VersionedElf("8.91.0.2"));
  // The client runtime runs: its presence marker is held.
  TSharedMemory held;
  held.SetBlockName("Local\\VELMO_CLIENT");
  held.SetBlockSize(64);
  auto ui = std::make_unique<ScriptedUi>(std::vector<UiAnswer>{UiAnswer::kCancel});
  ScriptedUi* asked = ui.get();
  SetUi(std::move(ui));
  TdmConexion connection(Source("RED"), nullptr, unpacker_);
  connection.ObtenerArchivo(Request("VelmoCli.zip"));
  ASSERT_EQ(asked->Log().size(), 1u);
  EXPECT_EQ(asked->Log()[0].text,
            "Existen aplicaciones de Dravo abiertas. \nCiérrelas y presione \"Reintentar\" para "
            "continuar. \nSi presiona \"Cancelar\" no se aplicarán las registraciones.");
  SetUi(std::make_unique<HeadlessUi>());
  EXPECT_EQ(ReadFileVersion((root_ / "app/VelmoCli").string()), "8.91.0.1");
  EXPECT_TRUE(connection.RutasRegistrables().empty());
}

// An HTTPS server on loopback with a certificate of its own making.
constexpr const char* kTlsServer = R"(
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
httpd = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
)";

TEST_F(ConexionTest, AnHttpsServerWhoseCertificateIsNotTrustedIsRefused) {
  const std::string cert = (root_ / "cert.pem").string();
  const std::string key = (root_ / "key.pem").string();
  RunResult made =
      test::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  Publish("pub/prog.zip", "paquete");
  const uint16_t port = FreeLoopbackPort();
  Subprocess server(
      {kPython, "-c", kTlsServer, std::to_string(port), (served_ / "pub").string(), cert, key});
  ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(port); }));
  TdmConexion connection({"HTTP", "https://127.0.0.1:" + std::to_string(port), "", "", 0}, nullptr,
                         unpacker_);
  try {
    Fetch(connection, Request("prog.zip"));
    ADD_FAILURE() << "fetched from a server whose certificate nobody vouches for";
  } catch (const EUpdate& e) {
    EXPECT_NE(std::string(e.what()).find("https://127.0.0.1"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(working_ / "TmpUpd/prog.zip"));
}

TEST(SepararServidorTest, HostAndBaseFolder) {
  std::string host, base;
  SepararServidor("ftp.ejemplo.cl/uno/dos", host, base);
  EXPECT_EQ(host, "ftp.ejemplo.cl");
  EXPECT_EQ(base, "uno/dos");
  SepararServidor("ftp.ejemplo.cl", host, base);
  EXPECT_EQ(base, "/");
  SepararServidor("ftp.ejemplo.cl/", host, base);
  EXPECT_EQ(base, "/");
  EXPECT_EQ(CombinarRuta("/r", " "), "/r");
  EXPECT_EQ(CombinarRuta("/r", "a\\b"), "/r/a/b");
}

}  // namespace
}  // namespace orvex::test
