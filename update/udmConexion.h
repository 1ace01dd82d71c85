// TdmConexion: the connection to one update source for one silent update.
// It reaches a network folder (a mounted path, "RED"), an FTP server or an
// HTTP(S) server, fetches one compressed file at a time into a fresh
// download folder ("TmpUpd" of the working folder, mode 0700), checks its
// published SHA-256 digest as it streams in, unpacks it, decides whether the
// unpacked file must replace the installed one and installs it through the
// system-information service, collecting the installed files to register or
// start afterwards.
//
// A digest is published either in the file list (column "SHA256") or as
// "<archive>.sha256" beside the archive on the source. A mismatch fails the
// file and installs nothing of it; a file without one is installed and
// logged as unverified, unless "RequireDigest" (Services.Ini) is set, which
// makes that a failure too.
//
// Failures: the constructor throws EUpdateNoSource when the source cannot be
// reached; ObtenerArchivo throws EUpdate (EUpdateCancelled when the user
// cancelled) for the file at hand, after removing its download folder, so
// nothing fetched is left to install. Credentials appear in no log or error.
// Thread rule: the program's main thread; transfers block it, pumping the
// view's messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/uArrancaDetieneServicios.h"
#include "update/update_views.h"

namespace orvex {

class TDownloadFolder;
class TFetchSession;

// An update source as the file of sources or a caller names it.
struct TFuenteActualizacion {
  std::string tipo;      // "FTP", "HTTP" or "RED", any case
  std::string servidor;  // host and base folder, URL or mounted folder
  std::string usuario;
  std::string password;
  int puerto = 0;  // FTP port; 0 for the default
};

// One row of the file list, as ObtenerArchivo takes it.
struct TArchivoPedido {
  std::string carpeta_raiz;        // the resolved DIRECTORIORAIZCLIENTE
  std::string directorio_cliente;  // DIRECTORIOCLIENTE
  std::string directorio_server;   // DIRECTORIOSERVER
  std::string nombre_comp;         // NOMBREARCHIVOCOMP
  std::string nombre;              // NOMBREARCHIVO
  bool registrable = false;
  std::string verificacion;     // TipoVerificacionVersion
  bool es_servicio = false;     // accepted, not used
  std::string nombre_servicio;  // accepted, not used
  bool ejecutar = false;
  std::string parametros;      // ParametrosEjecucion
  std::string working_folder;  // the client working folder
  std::string grupo;           // TipoGrupo
  std::string sha256;          // the list's SHA256; empty when none
};

struct TArchivoRegistrable {
  std::string nombre;
  std::string carpeta;
};

struct TArchivoEjecutable {
  std::string nombre;
  std::string carpeta;
  std::string parametros;
};

// Unpacks the archive `archive` of `folder` into `folder` and deletes the
// archive; returns the failure's text, empty on success.
using TUnpacker = std::function<std::string(const std::string& folder, const std::string& archive)>;

class TdmConexion {
 public:
  // The text of EUpdateNoSource.
  static const char* const kSinServidor;

  // Connects to the source (FTP: logs on and changes to the base folder).
  // `view` may be null (nothing shown); it must outlive the object.
  TdmConexion(const TFuenteActualizacion& source, TCopyView* view, TUnpacker unpacker);
  ~TdmConexion();
  TdmConexion(const TdmConexion&) = delete;
  TdmConexion& operator=(const TdmConexion&) = delete;

  // Fetches, checks, unpacks and installs one file (see the header comment).
  // True when the file was installed; false when the installed copy was
  // current already or could not be replaced now (the client runtime runs).
  bool ObtenerArchivo(const TArchivoPedido& file);

  // Fetches the archive of `file` into `folder` and checks its digest.
  // Throws EUpdate; the caller removes the folder.
  void Descargar(const TArchivoPedido& file, const TDownloadFolder& folder);

  // Asks until no client runtime runs (true) or the user cancels (false).
  bool VerficarVelmoCliEjecutando();

  const std::string& TipoConexion() const { return tipo_; }
  const std::string& Servidor() const { return servidor_; }
  // FTP: the base folder of the server text ("/" when it names none) and the
  // absolute folder it led to at logon.
  const std::string& CarpetaBaseFtp() const { return base_ftp_; }
  const std::string& CarpetaFtpAlConectar() const { return ftp_folder_; }
  const std::vector<TArchivoRegistrable>& Registrables() const { return registrables_; }
  const std::vector<std::string>& RutasRegistrables() const { return rutas_registrables_; }
  const std::vector<TArchivoEjecutable>& Ejecutables() const { return ejecutables_; }
  const std::string& UltimaCarpetaCliente() const { return ultima_carpeta_cliente_; }

 private:
  std::string DigestPublicado(const TArchivoPedido& file, const std::string& source_folder);
  void DescargarRemoto(const TArchivoPedido& file, const TDownloadFolder& folder,
                       const std::string& expected);
  void CopiarDeRed(const TArchivoPedido& file, const TDownloadFolder& folder,
                   const std::string& source_folder, const std::string& expected);
  std::string UrlDe(const TArchivoPedido& file, const std::string& name) const;
  bool Progreso(uint64_t done, uint64_t total);
  bool Instalar(const TArchivoPedido& file, TDownloadFolder& folder,
                const std::string& client_folder);

  std::string tipo_;
  std::string servidor_;
  std::string base_ftp_ = "/";
  std::string host_ftp_;
  std::string ftp_folder_;
  TCopyView* view_;
  TCopyView no_view_;
  TUnpacker unpacker_;
  std::unique_ptr<TFetchSession> session_;
  std::vector<TArchivoRegistrable> registrables_;
  std::vector<std::string> rutas_registrables_;
  std::vector<TArchivoEjecutable> ejecutables_;
  std::string ultima_carpeta_cliente_;
  TServiciosInterrumpidos servicios_;
};

// The auxiliary operations of the connection.
// Splits "host/base" at its first "/": the host and the base folder ("/"
// when there is none or nothing follows).
void SepararServidor(const std::string& server, std::string& host, std::string& base);
// `root` alone when the trimmed `sub` is empty, else root + "/" + sub.
std::string CombinarRuta(const std::string& root, const std::string& sub);
// Every "\" as "/" (on this platform the separator of every source type).
std::string ConvertirSeparadores(const std::string& path);

}  // namespace orvex
