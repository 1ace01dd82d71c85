#include "update/udmConexion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/fs_access.h"
#include "platform/text.h"
#include "update/digest.h"
#include "update/download_folder.h"
#include "update/fetch.h"
#include "update/uUpdate.h"
#include "update/update_error.h"

namespace orvex {
namespace {

constexpr const char* kWhere = "TdmConexion.ObtenerArchivo";
constexpr const char* kSelfFolder = "DAS";
constexpr size_t kCopyChunk = 1u << 20;
constexpr int kMaxBackupWaits = 11;
constexpr auto kBackupWait = std::chrono::milliseconds(1000);

bool IsProgram(const std::string& name, const std::string& program) {
  return EqualsNoCase(name, program) || EqualsNoCase(name, program + ".exe");
}

void Audit(const std::string& text) { LogFile().Write(ltAudit, text); }

std::vector<std::string> PathLevels(const std::string& path) {
  std::vector<std::string> levels;
  for (const std::string& level : Split(ConvertirSeparadores(path), '/')) {
    if (!level.empty()) levels.push_back(level);
  }
  return levels;
}

std::string EncodedPath(const std::vector<std::string>& levels) {
  std::string path;
  for (const std::string& level : levels) path += EncodePathSegment(level) + "/";
  return path;
}

// The HTTP address of the server text: its own scheme when it names one,
// else "http://".
std::string HttpBase(const std::string& server) {
  if (StartsWithNoCase(server, "http://") || StartsWithNoCase(server, "https://")) return server;
  return "http://" + server;
}

std::string FetchFailure(const std::string& archive, const FetchResult& result) {
  return "No fue posible obtener el archivo " + archive + ": " + result.detail;
}

}  // namespace

const char* const TdmConexion::kSinServidor =
    "No existe un servidor de actualización disponible.  Por favor verifique que exista un "
    "servidor de actualización y  que este correctamente configurado.";

void SepararServidor(const std::string& server, std::string& host, std::string& base) {
  size_t slash = server.find('/');
  host = server.substr(0, slash);
  base = slash == std::string::npos ? "" : server.substr(slash + 1);
  if (base.empty()) base = "/";
}

std::string CombinarRuta(const std::string& root, const std::string& sub) {
  if (Trim(sub).empty()) return root;
  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  return path + ConvertirSeparadores(sub);
}

std::string ConvertirSeparadores(const std::string& path) { return ReplaceAll(path, "\\", "/"); }

TdmConexion::TdmConexion(const TFuenteActualizacion& source, TCopyView* view, TUnpacker unpacker)
    : tipo_(ToUpper(source.tipo)),
      servidor_(source.servidor),
      view_(view ? view : &no_view_),
      unpacker_(std::move(unpacker)) {
  view_->StartAnimation();
  view_->ProcessMessages();
  view_->ShowConnectionType(tipo_);
  view_->ShowServer(servidor_);
  FetchCredentials credentials{source.usuario, source.password};
  if (tipo_ == "FTP") {
    SepararServidor(servidor_, host_ftp_, base_ftp_);
    session_ = std::make_unique<TFetchSession>(FetchProtocol::kFtp, credentials, source.puerto);
    std::string folder_url = "ftp://" + host_ftp_ + "/";
    if (base_ftp_ != "/")
      folder_url += (base_ftp_.front() == '/' ? "%2F" : "") + EncodedPath(PathLevels(base_ftp_));
    std::string entry;
    FetchResult connected = session_->Connect(folder_url, entry);
    if (!connected.ok()) {
      LogFile().Write(ltFail, "TdmConexion.Create " + connected.detail);
      throw EUpdateNoSource(kSinServidor);
    }
    // Every file is fetched from this absolute folder, so each transfer
    // starts where the logon and the base folder led, whatever came before.
    ftp_folder_ = base_ftp_ == "/"           ? entry
                  : base_ftp_.front() == '/' ? base_ftp_
                                             : (entry == "/" ? "" : entry) + "/" + base_ftp_;
  } else if (tipo_ == "HTTP") {
    session_ = std::make_unique<TFetchSession>(FetchProtocol::kHttp, credentials, source.puerto);
  } else if (tipo_ != "RED") {
    throw EUpdateNoSource(kSinServidor);
  }
}

TdmConexion::~TdmConexion() { view_->StopAnimation(); }

bool TdmConexion::Progreso(uint64_t done, uint64_t total) {
  view_->ShowBytes(done, total);
  view_->ProcessMessages();
  return !view_->CancelRequested();
}

std::string TdmConexion::UrlDe(const TArchivoPedido& file, const std::string& name) const {
  std::vector<std::string> server_levels = PathLevels(Trim(file.directorio_server));
  if (tipo_ == "FTP") {
    std::vector<std::string> levels = PathLevels(ftp_folder_);
    levels.insert(levels.end(), server_levels.begin(), server_levels.end());
    return "ftp://" + host_ftp_ + "/%2F" + EncodedPath(levels) + EncodePathSegment(name);
  }
  std::string base = ReplaceAll(HttpBase(servidor_), " ", "%20");
  if (base.back() != '/') base += '/';
  return base + EncodedPath(server_levels) + EncodePathSegment(name);
}

// The digest the source publishes for the file's archive, lower case; empty
// when it publishes none. Throws EUpdate when what it publishes is unusable.
std::string TdmConexion::DigestPublicado(const TArchivoPedido& file,
                                         const std::string& source_folder) {
  const std::string& archive = file.nombre_comp;
  auto invalid = [&] {
    return EUpdate("El resumen SHA-256 publicado para el archivo " + archive + " no es válido.");
  };
  if (!Trim(file.sha256).empty()) {
    std::optional<std::string> digest = NormalizeDigest(file.sha256);
    if (!digest) throw invalid();
    return *digest;
  }
  const std::string digest_name = archive + kDigestFileSuffix;
  std::string text;
  if (tipo_ == "RED") {
    const std::string path = BuscarSinMayusculas(source_folder + "/" + digest_name);
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ENOENT) return "";
      throw EUpdate("No fue posible leer " + path + ": " + std::strerror(errno));
    }
    text.resize(kMaxDigestFileSize);
    ssize_t got = read(fd.get(), text.data(), text.size());
    if (got < 0) throw EUpdate("No fue posible leer " + path + ": " + std::strerror(errno));
    text.resize(static_cast<size_t>(got));
  } else {
    FetchResult result = session_->FetchText(UrlDe(file, digest_name), kMaxDigestFileSize, text);
    if (result.status == FetchStatus::kNotFound) return "";
    if (!result.ok()) throw EUpdate(FetchFailure(digest_name, result));
  }
  std::optional<std::string> digest = ParseDigestFile(text, archive);
  if (!digest) throw invalid();
  return *digest;
}

void TdmConexion::DescargarRemoto(const TArchivoPedido& file, const TDownloadFolder& folder,
                                  const std::string& expected) {
  UniqueFd out = folder.CreateFile(file.nombre_comp);
  Sha256Stream hash;
  FetchResult result =
      session_->Fetch(UrlDe(file, file.nombre_comp), out.get(), &hash,
                      [this](uint64_t done, uint64_t total) { return Progreso(done, total); });
  if (result.status == FetchStatus::kCancelled) {
    throw EUpdateCancelled("Se canceló la descarga del archivo " + file.nombre_comp + ".");
  }
  if (!result.ok()) throw EUpdate(FetchFailure(file.nombre_comp, result));
  if (!expected.empty() && hash.HexDigest() != expected) {
    throw EUpdate("El archivo " + file.nombre_comp +
                  " no coincide con su resumen SHA-256 publicado; no se instaló.");
  }
}

void TdmConexion::CopiarDeRed(const TArchivoPedido& file, const TDownloadFolder& folder,
                              const std::string& source_folder, const std::string& expected) {
  const std::string source = BuscarSinMayusculas(source_folder + "/" + file.nombre_comp);
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string text = "No se encontró el archivo " + file.nombre_comp + ".  " +
                             "Compruebe que el directorio y el nombre de archivo sean correctos.";
    LogFile().Write(ltFail, text);
    throw EUpdate(text);
  }
  Audit(std::string(kWhere) + " File existe");
  UniqueFd out = folder.CreateFile(file.nombre_comp);
  Sha256Stream hash;
  std::vector<char> buffer(kCopyChunk);
  uint64_t done = 0;
  for (;;) {
    ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EUpdate("No fue posible leer " + source + ": " + std::strerror(errno));
    if (got == 0) break;
    if (write(out.get(), buffer.data(), static_cast<size_t>(got)) != got) {
      throw EUpdate("No fue posible escribir " + folder.PathOf(file.nombre_comp) + ": " +
                    std::strerror(errno));
    }
    hash.Update(buffer.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
    if (!Progreso(done, static_cast<uint64_t>(st.st_size))) {
      throw EUpdateCancelled("Se canceló la descarga del archivo " + file.nombre_comp + ".");
    }
  }
  if (!expected.empty() && hash.HexDigest() != expected) {
    throw EUpdate("El archivo " + file.nombre_comp +
                  " no coincide con su resumen SHA-256 publicado; no se instaló.");
  }
}

void TdmConexion::Descargar(const TArchivoPedido& file, const TDownloadFolder& folder) {
  std::string source_folder;
  if (tipo_ == "FTP") {
    Audit(std::string(kWhere) + " CnxFTP");
  } else if (tipo_ == "HTTP") {
    Audit(std::string(kWhere) + " HTTP");
  } else {
    Audit(std::string(kWhere) + " Red");
    source_folder = servidor_;
    if (!Trim(file.directorio_server).empty()) {
      if (source_folder.empty() || source_folder.back() != '/') source_folder += '/';
      source_folder += ConvertirSeparadores(Trim(file.directorio_server));
    }
    Audit(std::string(kWhere) + " DirSvr:" + source_folder);
  }
  const std::string expected = DigestPublicado(file, source_folder);
  if (expected.empty() && RequireDigestSetting()) {
    throw EUpdate("No se publicó el resumen SHA-256 del archivo " + file.nombre_comp +
                  " y esta instalación exige verificarlo.");
  }
  if (tipo_ == "RED") {
    CopiarDeRed(file, folder, source_folder, expected);
  } else {
    DescargarRemoto(file, folder, expected);
  }
  if (expected.empty()) {
    Audit(std::string(kWhere) +
          " Archivo no verificado, no se publicó su resumen SHA-256: " + file.nombre_comp);
  } else {
    Audit(std::string(kWhere) + " Archivo verificado con su resumen SHA-256: " + file.nombre_comp);
  }
}

bool TdmConexion::ObtenerArchivo(const TArchivoPedido& file) {
  view_->ShowStepTitle("Copiando archivo: " + file.nombre_comp);
  view_->ProcessMessages();
  std::string working = file.working_folder;
  std::string sub = file.directorio_cliente;
  // The update administrator cannot replace its own running program: its
  // files wait in the working folder's "DAS" for the client runtime to copy.
  if (IsProgram(file.nombre, kUpdateAdministratorProgram)) {
    std::string das = CombinarRuta(working, kSelfFolder);
    TOvApplication::ForceFolder(das);
    sub = kSelfFolder;
  }
  const std::string client_folder = CombinarRuta(file.carpeta_raiz, sub);
  ultima_carpeta_cliente_ = client_folder;
  Audit(std::string(kWhere) + " DirCli:" + client_folder);
  const std::string tmp = CombinarRuta(working, kDownloadFolderName);
  Audit(std::string(kWhere) + " DirTmpUpd:" + tmp);
  std::string client_copy = client_folder;
  TOvApplication::ForceFolder(client_copy);  // the service creates it otherwise
  TOvApplication::ForceFolder(working);

  TDownloadFolder folder(working);
  bool installed = false;
  try {
    Descargar(file, folder);
    const std::string error = unpacker_ ? unpacker_(folder.Path(), file.nombre_comp) : "";
    if (!error.empty()) {
      LogFile().Write(ltFail,
                      "Error descomprimiendo archivo " + file.nombre_comp + " (" + error + ")");
      throw EUpdate(error);
    }
    installed = Instalar(file, folder, client_folder);
  } catch (...) {
    folder.Remove();
    throw;
  }
  view_->ShowStepTitle("Actualizando...");
  return installed;
}

bool TdmConexion::Instalar(const TArchivoPedido& file, TDownloadFolder& folder,
                           const std::string& client_folder) {
  const std::string fetched = folder.PathOf(file.nombre);
  const std::string installed = client_folder +
                                (!client_folder.empty() && client_folder.back() == '/' ? "" : "/") +
                                file.nombre;
  if (!CompararVersiones(fetched, installed, file.grupo, file.verificacion)) {
    folder.Remove();
    return false;
  }
  if (EqualsNoCase(file.nombre, "VELMOCLI.EXE") || EqualsNoCase(file.nombre, "VELMOCLI")) {
    if (!VerficarVelmoCliEjecutando()) {
      LogFile().Write(ltError, "TdmConexion.ObtenerArchivo. No es posible actualizar " +
                                   file.nombre + " porque se está ejecutando");
      return false;  // the next run's fresh download folder clears what is left
    }
  }
  std::string backup;
  std::string error;
  if (!IsProgram(file.nombre, "OVSYSINFO")) {
    if (!ExecuteSysInfoCopy(fetched, installed, true, false, backup, error)) {
      LogFile().Write(ltFail, "Error copiando archivo de " + fetched + " a " + installed +
                                  " con el error " + error);
    }
    if (folder.IsEmpty()) folder.Remove();
    if (!error.empty()) throw EUpdate(error);
    if (file.registrable && !IsProgram(file.nombre, kUpdateAdministratorProgram)) {
      rutas_registrables_.push_back(installed);
      registrables_.push_back({file.nombre, client_folder});
    }
    if (file.ejecutar) ejecutables_.push_back({file.nombre, client_folder, file.parametros});
    return true;
  }
  Audit("Se actualizará SysInfo");
  const bool copied = ExecuteSysInfoCopy(fetched, installed, false, true, backup, error);
  if (copied) {
    Audit("Esperando eliminación de " + backup);
    struct stat st {};
    for (int wait = 1; wait <= kMaxBackupWaits && stat(backup.c_str(), &st) == 0; ++wait) {
      Audit("Esperando que se elimine el " + backup + " ciclo: " + std::to_string(wait));
      std::this_thread::sleep_for(kBackupWait);
    }
    servicios_.PedirSinVentana();
  } else {
    LogFile().Write(ltFail, "Error copiando archivo de " + fetched + " a " + installed +
                                " con el error " + error);
  }
  folder.Remove();
  return copied;
}

bool TdmConexion::VerficarVelmoCliEjecutando() {
  TLogScope scope("TdmConexion.VerficarVelmoCliEjecutando");
  const std::string question =
      "Existen aplicaciones de Dravo abiertas. \nCiérrelas y presione \"Reintentar\" para "
      "continuar. \nSi presiona \"Cancelar\" no se aplicarán las registraciones.";
  for (;;) {
    if (ClienteNoEjecutando()) return true;
    if (Ui().Ask(UiKind::kConfirmation, question, {UiAnswer::kRetry, UiAnswer::kCancel}) !=
        UiAnswer::kRetry) {
      return false;
    }
  }
}

}  // namespace orvex
