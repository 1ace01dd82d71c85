#include "sysinfo/service/uOvSysInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/uOvApplication.h"
#include "common/uOvRegistry.h"
#include "common/uOvWriteToLog.h"
#include "platform/fs_access.h"
#include "platform/ini_file.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "platform/trusted_file.h"
#include "sysinfo/protocol/data_text.h"
#include "sysinfo/service/dictionary_service_list.h"
#include "sysinfo/service/secret_store.h"
#include "sysinfo/service/user_folders.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPlatformIni = "Platform.Ini";
constexpr const char* kServicesIni = "Services.Ini";
constexpr const char* kCurrentUserIni = "CurrentUser.Ini";
constexpr const char* kDravoIni = "DRAVO.INI";
constexpr const char* kPlatformServer = "PlatformServer";
constexpr const char* kPlatformClient = "PlatformClient";
constexpr const char* kNoDataFolder = "No fue posible obtener la carpeta de datos del sistema";

// ---------------------------------------------------------------- helpers

std::string NoInfoFor(const std::string& key) { return "No existe información para la llave " + key; }

void LogError(const std::string& text, const std::exception& e) {
  LogFile().WriteException(ltError, text, e);
}

bool ServerOnPlatform(const THKEY_DravoConfig& dravo) {
  return ToUpper(dravo.PlataformaServer()) == "VELMO";
}

bool ClientOnPlatform(const THKEY_DravoConfig& dravo) { return dravo.PlataformaCliente() == "3"; }

bool KeyInList(const std::string& list, const std::string& key) {
  for (std::string line : Split(list, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (EqualsNoCase(line, key)) return true;
  }
  return false;
}

THKEY_DravoConfig& OpenDravo(TOvRegistry& reg, const std::string& key) {
  THKEY_DravoConfig* dravo = reg.Dravo().Key(key);
  if (!dravo) throw EOvRegistry("Llave " + key + " no encontrada");
  return *dravo;
}

// Throws "Llave <key> no encontrada" when the platform tree lacks the key.
THKEY_VelmoConfig& OpenVelmo(TOvRegistry& reg, const std::string& key) {
  THKEY_VelmoConfig* velmo = reg.Velmo().Key(key);
  if (!velmo) throw EOvRegistry("Llave " + key + " no encontrada");
  return *velmo;
}

// Multi-line hot fix lists travel as one line: "A|B".
std::string HotFixText(const std::string& text) {
  std::string s = ReplaceAll(text, "\r\n", "|");
  s = ReplaceAll(s, "\n", "|");
  return ReplaceAll(s, "\r", "|");
}

// Every value of `key` not yet in `out`, sorted by name: integers in decimal,
// strings as they are, other types empty. A string's line breaks become "|"
// as in "HotFixNumber": a value must never split the line it travels in.
void AddRemainingValues(DataText& out, const TCustomHKEY& key) {
  std::vector<RegKey::NamedValue> values = key.ReadValues();
  std::vector<const RegKey::NamedValue*> sorted;  // pointers: cheaper to move than values
  for (const RegKey::NamedValue& nv : values) sorted.push_back(&nv);
  std::sort(sorted.begin(), sorted.end(),
            [](auto a, auto b) { return LessNoCase(a->name, b->name); });
  for (const RegKey::NamedValue* nv : sorted) {
    if (nv->name.empty() || out.Has(nv->name)) continue;
    const RegValue& value = nv->value;
    std::string text;
    switch (value.type) {
      case RegType::kSz:
      case RegType::kExpandSz: text = HotFixText(value.text); break;
      case RegType::kDword: text = std::to_string(static_cast<int32_t>(value.number)); break;
      case RegType::kQword: text = std::to_string(static_cast<int64_t>(value.number)); break;
      default: break;
    }
    out.Set(nv->name, text);
  }
}

// A file the data names, found without regard to case when the exact name
// does not exist in `folder`.
fs::path FindFileNoCase(const std::string& folder, const std::string& name) {
  fs::path exact = fs::path(folder) / name;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (EqualsNoCase(entry.path().filename().string(), name)) return entry.path();
  }
  return exact;
}

void LogIgnored(const fs::path& path) {
  LogFile().Write(ltFail, "TOvSysInfo: se ignora el archivo " + path.string() +
                              ", su dueño no es el servicio o otros pueden escribirlo");
}

// Creates `path` empty, as ours, when nothing is there; never follows a link.
// False with errno when it could not (EEXIST: something is there now).
bool CreateEmptySettingsFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A settings file of the service as it found it: `ini` holds what the
// judged descriptor gave when `trusted`, and is empty (and never to be
// saved) otherwise.
struct TrustedIni {
  bool trusted = false;
  IniFile ini = IniFile::Missing(fs::path());
};

// Believed only when root or the service's account owns it and nobody else
// may write it (see "platform/trusted_file.h": judged and read on one
// descriptor). A missing file is created empty, as ours, so that nobody else
// can put a file of theirs under that name first (the service writes its
// defaults there anyway).
TrustedIni LoadTrustedIni(const fs::path& path) {
  TrustedIni out;
  TrustedFileText file = ReadTrustedFile(path, RootOrSelfRule(), IniFile::kMaxFileSize);
  if (file.status == TrustedFileStatus::kMissing) {
    if (!CreateEmptySettingsFile(path)) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        out.trusted = true;  // no folder: nothing to read, the save will say why
        out.ini = IniFile::Missing(path);
        return out;
      }
      if (err != EEXIST) {
        throw EOvSysInfo("No se puede leer el archivo " + path.string() + ": " + std::strerror(err));
      }
    }
    // What we made, or what someone was quicker to put there, judged as any.
    file = ReadTrustedFile(path, RootOrSelfRule(), IniFile::kMaxFileSize);
  }
  switch (file.status) {
    case TrustedFileStatus::kOk:
      out.ini = IniFile::FromText(path, file.text);
      out.trusted = true;
      return out;
    case TrustedFileStatus::kLink:
    case TrustedFileStatus::kNotRegular:
    case TrustedFileStatus::kWrongOwner:
    case TrustedFileStatus::kWritableByOthers:
      return out;  // not believed: read as empty, never saved
    case TrustedFileStatus::kMissing:
    case TrustedFileStatus::kTooLarge:
    case TrustedFileStatus::kUnreadable:
      break;
  }
  throw EOvSysInfo("No se puede leer el archivo " + path.string() + ": " + file.why);
}

// A settings file to write: refused when it is not trusted, so the service
// never keeps working on a file someone else controls.
IniFile OpenTrustedIniForWrite(const fs::path& path) {
  TrustedIni file = LoadTrustedIni(path);
  if (!file.trusted) {
    LogIgnored(path);
    throw EOvSysInfo("El archivo " + path.string() + " no es de confianza");
  }
  if (!file.ini.Ok()) throw EOvSysInfo(file.ini.LoadError());
  return std::move(file.ini);
}

// A user's own CurrentUser.Ini in the folder open as `folder_fd`, read under
// the user's identity: only a plain file, never through a link or from a
// pipe. Its owner is not checked: the file only holds the user's
// preferences, in the user's own folder.
IniFile LoadUserIni(int folder_fd, const fs::path& path) {
  UserFileText file = ReadUserFile(folder_fd, kCurrentUserIni, IniFile::kMaxFileSize);
  switch (file.status) {
    case UserFileStatus::kOk: return IniFile::FromText(path, file.text);
    case UserFileStatus::kMissing: return IniFile::Missing(path);
    case UserFileStatus::kNotRegular:
      throw EOvSysInfo("El archivo " + path.string() + " no es un archivo regular");
    case UserFileStatus::kTooLarge:
      throw EOvSysInfo("El archivo \"" + path.string() + "\" supera el tamaño máximo de " +
                       std::to_string(IniFile::kMaxFileSize) + " bytes");
    default:
      throw EOvSysInfo("No se puede leer el archivo \"" + path.string() + "\": " +
                       std::strerror(file.error));
  }
}

// Runs `work` on the CurrentUser.Ini of `user` for installation `key`: the
// folders are made and judged by the service, the file is read and written
// under the user's own file-system identity on this thread only, so the
// kernel refuses what the user could not do. Nothing is logged inside: the
// log file is the service's.
template <typename Work>
auto WithUserSettings(const std::string& key, const std::string& user, Work work) {
  SettingsUser who = ResolveSettingsUser(user);
  UserFolder folder = OpenUserFolder(key, who);
  ScopedFsIdentity as_user(who.identity);
  IniFile ini = LoadUserIni(folder.fd.get(), fs::path(folder.path) / kCurrentUserIni);
  if (!ini.Ok()) throw EOvSysInfo(ini.LoadError());
  return work(ini, folder.fd.get());
}

std::string DataFolderOrThrow() {
  std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) throw EOvSysInfo(kNoDataFolder);
  return folder;
}

std::string ExportOptionsText(THKEY_VelmoConfig* velmo) {
  DataText out;
  if (!velmo) return "";
  THKEY_VelmoConfig_Client_ExportOptions& options = velmo->Client().ExportOptions();
  for (int n = 0; n < options.Count(); ++n) {
    out.Set("ExpOption" + std::to_string(n),
            QuoteListItem("COM_Classname=" + options.Option(n)->ClassName));
  }
  return out.Text();
}

// ---------------------------------------------------------- CurrentUser.Ini

void WriteCurrentUserDefaults(IniFile& ini, const std::string& key) {
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"UltimoAccesoUsuarioAD", ""},
      {"MenuEx", ""},
      {"FechaUltimoChequeoAnuncios", "0"},
      {"IconSize", "0"},
      {"Mark_FilesDeleted", ""},
      {"DefaultDestination", "Ov_CrRpt85.CrRpt85"},
      {"ShowCopyRight", "0"},
      {"UltimoAccesoEmpresa", ""},
      {"UltimoAccesoDominio", ""},
      {"UltimoAccesoUsuario", ""},
      {"UsaLogueoRed", "0"},
      {"UpdateAutomatico", "1"},
      {"ShowMenuImage", "0"},
      {"ModulesOrder", ""},
  };
  for (const auto& [name, value] : kDefaults) ini.WriteString(key, name, value);
}

std::string CurrentUserText(const std::string& key, const std::string& user) {
  return WithUserSettings(key, user, [&](IniFile& ini, int folder_fd) {
    if (!ini.Exists()) {
      WriteCurrentUserDefaults(ini, key);
      ini.SaveIn(folder_fd);
    }
    std::string text;
    for (const auto& [name, value] : ini.ReadSectionValues(key)) {
      text += name + "=" + value + std::string(kCrLf);
    }
    return text + std::string(kCrLf);
  });
}

// ------------------------------------------------------------ Platform.Ini

// An untrusted file is read as empty: the answer then holds the defaults,
// and the file is left alone.
IniFile OpenPlatformIniWithDefaults() {
  fs::path path = fs::path(DataFolderOrThrow()) / kPlatformIni;
  TrustedIni file = LoadTrustedIni(path);
  const bool trusted = file.trusted;
  IniFile& ini = file.ini;
  if (!trusted) LogIgnored(path);
  if (!ini.Ok()) throw EOvSysInfo(ini.LoadError());
  static const std::pair<const char*, std::pair<const char*, const char*>> kDefaults[] = {
      {kPlatformServer, {"SocketPort", "2006"}},
      {kPlatformServer, {"SvcConAccRemPort", "9098"}},
      {kPlatformServer, {"CommonFilesOrvexServer", ""}},
      {kPlatformServer, {"CommonFilesOrvexShared", ""}},
      {kPlatformClient, {"CommonFilesOrvexClient", ""}},
      {kPlatformClient, {"CommonFilesOrvetShared", ""}},
  };
  bool changed = !ini.Exists();
  for (const auto& [section, entry] : kDefaults) {
    if (ini.ValueExists(section, entry.first)) continue;
    ini.WriteString(section, entry.first, entry.second);
    changed = true;
  }
  if (changed && trusted) ini.Save();
  return ini;
}

// A port that is missing, not an integer or negative becomes its default.
void CorrectPort(DataText& out, const char* name, int def) {
  long long port = 0;
  if (out.Has(name) && ParseInt(out.Get(name), port) && port >= 0) return;
  out.Set(name, std::to_string(def));
}

// A folder entry that is missing or no existing folder becomes `def`; an
// existing one gets its trailing "/".
void CorrectFolder(DataText& out, const char* name, const std::string& def) {
  std::string value = out.Get(name);
  std::error_code ec;
  if (value.empty() || !fs::is_directory(value, ec)) {
    out.Set(name, def);
  } else if (value.back() != '/') {
    out.Set(name, value + "/");
  }
}

std::string CommonFilesFolder() {
  std::string folder = CommonProgramFilesDir().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string PlatformSectionText(bool server) {
  IniFile ini = OpenPlatformIniWithDefaults();
  DataText out;
  for (const auto& [name, value] : ini.ReadSectionValues(server ? kPlatformServer : kPlatformClient)) {
    out.Set(name, value);
  }
  if (server) {
    CorrectPort(out, "SocketPort", 2006);
    CorrectPort(out, "SvcConAccRemPort", 9098);
  }
  std::string common = CommonFilesFolder();
  CorrectFolder(out, "CommonFiles", common);
  CorrectFolder(out, "CommonFilesOrvex", common + "Orvex/");
  if (server) {
    CorrectFolder(out, "CommonFilesOrvexServer", common + "Orvex/Servidor/");
    CorrectFolder(out, "CommonFilesOrvexShared", common + "Orvex/Compartido/");
  } else {
    CorrectFolder(out, "CommonFilesOrvexClient", common + "Orvex/Cliente/");
    CorrectFolder(out, "CommonFilesOrvetShared", common + "Orvex/Compartido/");
  }
  return out.Text();
}

bool SetPlatformSection(const char* section, const std::string& sys_info) {
  try {
    IniFile ini = OpenTrustedIniForWrite(fs::path(DataFolderOrThrow()) / kPlatformIni);
    for (const TypedLine& line : ParseTypedInput(sys_info)) {
      ini.WriteString(section, line.name, line.typed.value);
    }
    ini.Save();
    return true;
  } catch (const std::exception& e) {
    LogError(std::string("TOvSysInfo.SetPlatform") + (section == kPlatformServer ? "Server" : "Client"), e);
    return false;
  }
}

// ------------------------------------------------------------ typed writes

bool ToInt(const std::string& text, int& value) {
  long long n = 0;
  if (!ParseInt(text, n) || n < INT_MIN || n > INT_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

// Writes one typed line into `key` when a value of that name exists there.
// A "<Y>" line is written, decoded, as "ConnectionStream" when
// `binary_as_connection_stream` holds, and skipped otherwise. Value texts
// never reach the log: they may be secrets.
bool WriteTypedLine(const TCustomHKEY& key, const TypedLine& line,
                    bool binary_as_connection_stream, const char* operation) {
  try {
    if (!key.ValueExists(line.name)) return true;
    const std::string& value = line.typed.value;
    switch (line.typed.tag) {
      case SysInfoTag::kString: key.WriteString(line.name, value); break;
      case SysInfoTag::kInteger: {
        int n = 0;
        if (!ToInt(value, n)) throw EOvSysInfo("Valor entero inválido para " + line.name);
        key.WriteInteger(line.name, n);
        break;
      }
      case SysInfoTag::kBoolean: {
        bool b = false;
        if (!ParseBoolText(value, b)) throw EOvSysInfo("Valor lógico inválido para " + line.name);
        key.WriteBool(line.name, b);
        break;
      }
      case SysInfoTag::kBinary: {
        if (!binary_as_connection_stream) break;
        std::string bytes;
        if (!HexDecode(Trim(value), bytes)) throw EOvSysInfo("Valor binario inválido para " + line.name);
        key.WriteBinaryFromText("ConnectionStream", bytes);
        break;
      }
    }
    return true;
  } catch (const std::exception& e) {
    LogError(std::string("TOvSysInfo.") + operation + " " + key.KeyPath() + line.name, e);
    return false;
  }
}

// A setting of [SysInfoService] that only bounds what callers may do: read
// from the trusted Services.Ini, never written on a caller's behalf; `def`
// when missing, not a positive integer or not trusted.
int ServicesBound(const char* name, int def) {
  try {
    fs::path path = fs::path(DataFolderOrThrow()) / kServicesIni;
    TrustedFileText file = ReadTrustedFile(path, RootOrSelfRule(), IniFile::kMaxFileSize);
    if (!file.ok()) return def;
    long long value = IniFile::FromText(path, file.text)
                          .ReadInteger(TOvSysInfo::kServicesSection, name, def);
    return value > 0 && value <= INT_MAX ? static_cast<int>(value) : def;
  } catch (const std::exception&) {
    return def;
  }
}

// "COM_Classname=<class>" (possibly quoted as a list item) adds the class to
// the client's export options, as long as the class name is not too long and
// the options are fewer than "MaxExportOptions" allows: any user may add one.
void AddExportOption(THKEY_VelmoConfig_Client& client, const std::string& value) {
  std::string item = UnquoteListItem(Trim(value));
  size_t eq = item.find('=');
  if (eq == std::string::npos || !EqualsNoCase(Trim(item.substr(0, eq)), "COM_Classname")) return;
  std::string class_name = Trim(item.substr(eq + 1));
  if (class_name.empty()) return;
  if (class_name.size() > TOvSysInfo::kMaxExportOptionLength) {
    throw EOvSysInfo("El nombre de clase de la opción de exportación supera " +
                     std::to_string(TOvSysInfo::kMaxExportOptionLength) + " caracteres");
  }
  THKEY_VelmoConfig_Client_ExportOptions& options = client.ExportOptions();
  for (int n = 0; n < options.Count(); ++n) {
    if (EqualsNoCase(options.Option(n)->ClassName, class_name)) return;
  }
  const int max = ServicesBound("MaxExportOptions", TOvSysInfo::kDefaultMaxExportOptions);
  if (options.Count() >= max) {
    throw EOvSysInfo("Se alcanzó el máximo de " + std::to_string(max) +
                     " opciones de exportación");
  }
  options.Add(class_name);
}

// "DataConnType" names a connection type of the client programs: DCOM 0,
// RDS 1 or socket 2. Anything else would leave every user's client unable
// to connect.
bool IsValidDataConnType(const TypedLine& line) {
  if (!EqualsNoCase(line.name, "DataConnType")) return true;
  int type = -1;
  return ToInt(Trim(line.typed.value), type) && type >= 0 && type <= 2;
}

// ------------------------------------------------------- the data texts

std::string ServerDataText(const std::string& key, THKEY_DravoConfig& dravo, THKEY_VelmoConfig* velmo) {
  DataText out;
  out.Set("ConfigDir", dravo.ConfigDir());
  out.Set("CountryCustomization", dravo.CountryCustomization());
  out.Set("Description", dravo.Description());
  out.Set("DirComunes", dravo.DirComunes());
  out.Set("HLMachine", dravo.HLMachine());
  out.Set("MonoUsuario", BoolText(dravo.MonoUsuario() == "S"));
  out.Set("PlataformaServer", dravo.PlataformaServer());
  out.Set("ServerSystemDir", dravo.ServersystemDir());
  out.Set("ServerVersion", dravo.ServerVersion());
  out.Set("SystemDir", dravo.SystemDir());
  out.Set("TipoSistema", dravo.TipoSistema());
  out.Set("HlNumber", key);
  out.Set("NombreShareCarpetaSistema", dravo.NombreShareCarpetaSistema());
  out.Set("NombreShareCarpetaInstaladorCliente", dravo.NombreShareCarpetaInstaladorCliente());
  out.Set("NombreShareCarpetaUpdate", dravo.NombreShareCarpetaUpdate());
  AddRemainingValues(out, dravo);
  out.Set("HotFixNumber", HotFixText(dravo.HotFixNumber()));
  if (!velmo) return out.Text();

  THKEY_VelmoConfig& v = *velmo;
  out.Set("HLServer", v.HLServer());
  out.Set("Category", v.Category());
  out.Set("COMP_USARROLES", BoolText(ToUpper(v.Comp_UsarRoles()) == "S"));
  out.Set("COMP_USUARIOINTERACTIVO", BoolText(ToUpper(v.Comp_UsuarioInteractivo()) == "S"));
  out.Set("ConnectionStream", HexEncode(v.ConnectionStream()));
  out.Set("CountryCode", v.CountryCode());
  out.Set("DictionaryDomainId", v.DictionaryDomainID());
  out.Set("DictionaryName", v.DictionaryName());
  out.Set("DictionaryServer", v.DictionaryServer());
  out.Set("DictionaryTypeDB", v.DictionaryTypeDB());
  out.Set("DictionaryUserName", v.DictionaryUserName());
  out.Set("HotFixNumber", HotFixText(v.HotFixNumber()));
  out.Set("Port", std::to_string(v.Port()));
  out.Set("SystemMode", std::to_string(v.SystemMode()));
  AddRemainingValues(out, v);
  return out.Text();
}

void AddPlatformClientData(DataText& out, THKEY_VelmoConfig_Client& c) {
  out.Set("AdminApp", c.AdminApp());
  out.Set("AdminExist", BoolText(c.AdminExist()));
  out.Set("AuditEvents", std::to_string(c.AuditEvents()));
  out.Set("CompressedComm", BoolText(c.CompressedComm()));
  std::string version = c.SystemVersion();
  if (!version.empty()) out.Set("SystemVersion", version);
  out.Set("DataCompList", c.DataCompList());
  out.Set("DataCompName", c.DataCompName());
  out.Set("DataConnType", std::to_string(c.DataConnType()));
  out.Set("DataPort", std::to_string(c.DataPort()));
  out.Set("DataTimeout", std::to_string(c.DataTimeout()));
  out.Set("Description", c.Description());
  out.Set("LookUpCompName", c.LookUpCompName());
  out.Set("LookUpConnType", std::to_string(c.LookUpConnType()));
  out.Set("LookupPort", std::to_string(c.LookupPort()));
  out.Set("LookUpTimeout", std::to_string(c.LookUpTimeout()));
  out.Set("ReportCompName", c.ReportCompName());
  out.Set("ReportConnType", std::to_string(c.ReportConnType()));
  out.Set("ReportPort", std::to_string(c.ReportPort()));
  out.Set("ReportTimeout", std::to_string(c.ReportTimeout()));
  out.Set("ServerGUID", c.ServerGUID());
  out.Set("ServerName", c.ServerName());
  out.Set("StartUpLaunch", BoolText(c.StartUpLaunch()));
  out.Set("DravoIniFromFile", BoolText(c.DravoIniFromFile()));
  out.Set("UniqueConnection", BoolText(c.UniqueConnection()));
  out.Set("UpdateExpress", std::to_string(c.UpdateExpress()));
  AddRemainingValues(out, c);
}

std::string WorkingFolderOrEmpty(const std::string& key) {
  try {
    return MakeWorkingFolder(key);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetClient WorkingDir", e);
    return "";
  }
}

std::string ClientDataText(const std::string& key, THKEY_DravoConfig& dravo, THKEY_VelmoConfig* velmo) {
  DataText out;
  out.Set("HLNumber", key);
  out.Set("Categoria", dravo.Categoria());
  out.Set("ClientVersion", dravo.ClientVersion());
  out.Set("DirComunes", dravo.DirComunes());
  out.Set("ConfigDir", dravo.ConfigDir());
  out.Set("CountryCustomization", dravo.CountryCustomization());
  out.Set("Description", dravo.Description());
  out.Set("HLMachine", dravo.HLMachine());
  out.Set("SystemVersion", dravo.ClientVersion());
  switch (StrToIntDef(dravo.PlataformaCliente(), 2)) {
    case 1: out.Set("PlataformaCliente", "DRAVOCB"); break;
    case 2: out.Set("PlataformaCliente", "DRAVOSQL"); break;
    case 3: out.Set("PlataformaCliente", "VELMO"); break;
    default: break;
  }
  out.Set("SystemDir", dravo.SystemDir());
  out.Set("TipoSistema", dravo.TipoSistema());
  AddRemainingValues(out, dravo);
  if (velmo) AddPlatformClientData(out, velmo->Client());
  // The working folder is the user programs' own, below the shared data
  // folder: created here, empty when it cannot be.
  out.Set("WorkingDir", WorkingFolderOrEmpty(key));
  return out.Text();
}

// ------------------------------------------------ dictionary connections

struct Timeouts {
  int connection = TOvSysInfo::kDefaultConnTimeOut;
  int command = TOvSysInfo::kDefaultCommandTimeOut;
};

std::mutex g_mutex;  // guards the two below
std::optional<Timeouts> g_timeouts;
RemoteDictionaryFetcher g_remote_fetcher;

Timeouts CurrentTimeouts() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_timeouts) return *g_timeouts;
  }
  TOvSysInfo::LoadTimeouts();
  std::lock_guard<std::mutex> lock(g_mutex);
  return *g_timeouts;
}

std::string FromDravoIni(const std::string& key, const std::string& config_dir) {
  // An empty ConfigDir would name a DRAVO.INI in the current folder.
  if (config_dir.empty()) throw EOvSysInfo("La llave " + key + " no tiene ConfigDir");
  IniFile ini(FindFileNoCase(config_dir, kDravoIni));
  if (!ini.Exists() || !ini.Ok()) throw EOvSysInfo("No fue posible leer " + ini.path().string());
  std::string enciphered = ini.ReadString("DataBase", "Password");
  std::string password = enciphered.empty() ? "" : DecipherForInstallation(key, enciphered);
  return TOvSysInfo::BuildConnectionString(
      ini.ReadString("DataBase", "ServerName"), ini.ReadString("DataBase", "UserName"), password,
      ini.ReadString("DataBase", "DataBaseName"), ini.ReadBool("DataBase", "WindowsMode", false),
      false);
}

std::string FromPlatformKey(const std::string& key, THKEY_VelmoConfig& velmo) {
  std::string stream = velmo.ConnectionStream();
  std::string password = stream.empty() ? "" : DecipherBytesForInstallation(key, stream);
  return TOvSysInfo::BuildConnectionString(velmo.DictionaryServer(), velmo.DictionaryUserName(),
                                           password, velmo.DictionaryName(), false, false);
}

// The installation's server is another machine: its session object gives the
// connection string. Until the program links a fetcher, there is none.
std::string FromRemoteServer(const std::string& key, THKEY_VelmoConfig& velmo) {
  RemoteDictionaryFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fetcher = g_remote_fetcher;
  }
  if (!fetcher) return "";
  THKEY_VelmoConfig_Client& client = velmo.Client();
  RemoteDictionaryRequest request;
  request.key = key;
  request.DataCompName = client.DataCompName();
  request.DataConnType = client.DataConnType();
  request.DataPort = client.DataPort();
  request.DataTimeout = client.DataTimeout();
  return DecipherForInstallation(key, fetcher(request));
}

// Any failure gives the empty string; the log says which key failed, never why
// in words that could carry the secret.
std::string DictionaryCnxn(const std::string& key, THKEY_DravoConfig& dravo, THKEY_VelmoConfig* velmo) {
  try {
    if (!velmo) return FromDravoIni(key, dravo.ConfigDir());
    if (EqualsNoCase(velmo->HLServer(), TOvApplication::GetTerminalName())) {
      return FromPlatformKey(key, *velmo);
    }
    return FromRemoteServer(key, *velmo);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.DictionaryConnectionString llave " + key, e);
  }
  return "";
}

// The answers of DataOption 1 and 2, shared by servers and clients.
std::string DictionaryAnswer(const std::string& key, THKEY_DravoConfig& dravo,
                             THKEY_VelmoConfig* velmo, int data_option) {
  std::string cnxn = DictionaryCnxn(key, dravo, velmo);
  if (data_option == TOvSysInfo::kServiceList) return TOvSysInfo::ServiceList(cnxn);
  DataText out;
  out.Set("DictionaryCnxnStr", cnxn);
  return out.Text();
}

// A value of an OLE DB connection string that would end early or change
// meaning is written in double quotes, inner quotes doubled.
std::string ConnectionValue(const std::string& value) {
  bool quote = value.find_first_of(";\"'") != std::string::npos ||
               (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return value;
  return "\"" + ReplaceAll(value, "\"", "\"\"") + "\"";
}

}  // namespace

std::string DetailError(std::string_view where, std::string_view detail) {
  return "Error en " + std::string(where) + ", con el detalle : (" + std::string(detail) + ")";
}

// ============================================================== the lists

namespace {

std::string KeyList(bool servers, int type_system) {
  TOvRegistry reg;
  THKEY_InstallKeys_LM_Dravo& dravo = reg.Dravo();
  std::string list;
  if (type_system < 0 || type_system > 2) return list;
  for (int i = 0; i < dravo.Count(); ++i) {
    THKEY_DravoConfig* key = dravo.KeyAt(i);
    if (!key) continue;
    if (ToUpper(servers ? key->Servidor() : key->Cliente()) != "PRESENTE") continue;
    bool on_platform = servers ? ServerOnPlatform(*key) : ClientOnPlatform(*key);
    if (type_system == TOvSysInfo::kOnPlatform && !on_platform) continue;
    if (type_system == TOvSysInfo::kNotOnPlatform && on_platform) continue;
    list += dravo.Names()[static_cast<size_t>(i)] + std::string(kCrLf);
  }
  return list;
}

// Whether `key` is in GetClients' list of every installation (TypeSystem 2),
// asked of that one key: reading every key for the list was a fifth of a
// GetClient. Errors count as not listed, as in GetClients.
bool ClientListed(TOvRegistry& reg, const std::string& key) {
  try {
    THKEY_DravoConfig* dravo = reg.Dravo().Key(key);
    return dravo != nullptr && ToUpper(dravo->Cliente()) == "PRESENTE";
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetClients", e);
    return false;
  }
}

}  // namespace

std::string TOvSysInfo::GetServers(int type_system) {
  try {
    return KeyList(true, type_system);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetServers", e);
    return SysInfoErrorText(DetailError("GetServers", e.what()));
  }
}

std::string TOvSysInfo::GetClients(int type_system) {
  try {
    return KeyList(false, type_system);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetClients", e);
    return "";
  }
}

// ======================================================== server, client

std::string TOvSysInfo::GetServer(const std::string& key, int data_option) {
  std::string where = "GetServer";  // once the keys are open, errors name the key
  try {
    if (!KeyInList(GetServers(kAllSystems), key)) return SysInfoErrorText(NoInfoFor(key));
    TOvRegistry reg;
    THKEY_DravoConfig& dravo = OpenDravo(reg, key);
    THKEY_VelmoConfig* velmo = ServerOnPlatform(dravo) ? &OpenVelmo(reg, key) : nullptr;
    where = "llave " + key + ". GetServer";
    if (data_option == kServiceList || data_option == kDictionaryConnection) {
      return DictionaryAnswer(key, dravo, velmo, data_option);
    }
    return ServerDataText(key, dravo, velmo);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetServer", e);
    return SysInfoErrorText(DetailError(where, e.what()));
  }
}

std::string TOvSysInfo::GetClient(const std::string& key, const std::string& user, int data_option) {
  std::string where = "GetClient";  // once the keys are open, errors name the key
  try {
    TOvRegistry reg;  // the list asked for the key serves to open it too
    if (!ClientListed(reg, key)) return SysInfoErrorText(NoInfoFor(key));
    THKEY_DravoConfig& dravo = OpenDravo(reg, key);
    THKEY_VelmoConfig* velmo = ClientOnPlatform(dravo) ? &OpenVelmo(reg, key) : nullptr;
    where = "llave " + key + ". GetClient";
    switch (data_option) {
      case kServiceList:
      case kDictionaryConnection: return DictionaryAnswer(key, dravo, velmo, data_option);
      case kUserSettings: return CurrentUserText(key, user);
      case kExportOptions: return ExportOptionsText(velmo);
      default: return ClientDataText(key, dravo, velmo);
    }
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetClient", e);
    return SysInfoErrorText(DetailError(where, e.what()));
  }
}

bool TOvSysInfo::SetServer(const std::string& key, const std::string& user, const std::string& sys_info) {
  TOvRegistry reg;
  THKEY_DravoConfig* dravo = reg.Dravo().Key(key);
  if (!dravo) throw EOvSysInfo(NoInfoFor(key));
  bool ok = true;
  THKEY_VelmoConfig* velmo = nullptr;
  if (ServerOnPlatform(*dravo)) {
    try {
      velmo = &OpenVelmo(reg, key);
    } catch (const std::exception& e) {
      LogError("TOvSysInfo.SetServer", e);
      ok = false;
    }
  }
  for (const TypedLine& line : ParseTypedInput(sys_info)) {
    ok = WriteTypedLine(*dravo, line, false, "SetServer") && ok;
    if (velmo) ok = WriteTypedLine(*velmo, line, true, "SetServer") && ok;
  }
  return ok;
}

bool TOvSysInfo::SetClient(const std::string& key, const std::string& user, const std::string& sys_info) {
  TOvRegistry reg;
  THKEY_DravoConfig* dravo = reg.Dravo().Key(key);
  if (!dravo) throw EOvSysInfo(NoInfoFor(key));
  bool ok = true;
  THKEY_VelmoConfig_Client* client = nullptr;
  if (ClientOnPlatform(*dravo)) {
    try {
      client = &OpenVelmo(reg, key).Client();
    } catch (const std::exception& e) {
      LogError("TOvSysInfo.SetClient", e);
      ok = false;
    }
  }
  for (const TypedLine& line : ParseTypedInput(sys_info)) {
    if (!IsValidDataConnType(line)) {
      LogFile().Write(ltFail, "TOvSysInfo.SetClient DataConnType no válido: se admite 0, 1 o 2");
      ok = false;
      continue;
    }
    ok = WriteTypedLine(*dravo, line, false, "SetClient") && ok;
    if (!client) continue;
    ok = WriteTypedLine(*client, line, false, "SetClient") && ok;
    if (FindNoCase(line.name, "ExpOption") == std::string::npos) continue;
    try {
      AddExportOption(*client, line.typed.value);
    } catch (const std::exception& e) {
      LogError("TOvSysInfo.SetClient ExpOption", e);  // ignored, as the export options always were
    }
  }
  return ok;
}

bool TOvSysInfo::SetClientCurrentUser(const std::string& key, const std::string& user,
                                      const std::string& sys_info) {
  try {
    // The key becomes a folder: only installations of this machine qualify.
    if (!KeyInList(GetClients(kAllSystems), key)) return false;
    return WithUserSettings(key, user, [&](IniFile& ini, int folder_fd) {
      for (const TypedLine& line : ParseTypedInput(sys_info)) {
        ini.WriteString(key, line.name, line.typed.value);
      }
      ini.SaveIn(folder_fd);
      return true;
    });
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.SetClientCurrentUser", e);
    return false;
  }
}

// ================================================================ platform

std::string TOvSysInfo::GetPlatformServer() {
  try {
    return PlatformSectionText(true);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetPlatformServer", e);
    return SysInfoErrorText(DetailError("GetPlatformServer", e.what()));
  }
}

std::string TOvSysInfo::GetPlatformClient() {
  try {
    return PlatformSectionText(false);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.GetPlatformClient", e);
    return SysInfoErrorText(DetailError("GetPlatformClient", e.what()));
  }
}

bool TOvSysInfo::SetPlatformServer(const std::string& sys_info) {
  return SetPlatformSection(kPlatformServer, sys_info);
}

bool TOvSysInfo::SetPlatformClient(const std::string& sys_info) {
  return SetPlatformSection(kPlatformClient, sys_info);
}

// ================================================================ Services.Ini

int TOvSysInfo::ReadServicesValue(const std::string& section, const std::string& name, int def) {
  try {
    IniFile ini = OpenTrustedIniForWrite(fs::path(DataFolderOrThrow()) / kServicesIni);
    int value = 0;
    // Zero, negative or not a number would stall or spin the supervision
    // loop: such a value counts as missing.
    if (ini.ValueExists(section, name) && ToInt(ini.ReadString(section, name), value) && value > 0) {
      return value;
    }
    ini.WriteInteger(section, name, def);
    ini.Save();
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.ReadServicesValue " + section + "." + name, e);
  }
  return def;
}

bool TOvSysInfo::WriteServicesValue(const std::string& section, const std::string& name, int value) {
  try {
    IniFile ini = OpenTrustedIniForWrite(fs::path(DataFolderOrThrow()) / kServicesIni);
    ini.WriteInteger(section, name, value);
    ini.Save();
    return true;
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.WriteServicesValue " + section + "." + name, e);
    return false;
  }
}

int TOvSysInfo::GetRefreshServicesTime(const std::string& section) {
  return ReadServicesValue(section, "RefreshServicesTime", kDefaultRefreshServicesTime);
}

void TOvSysInfo::LoadTimeouts() {
  Timeouts t;
  t.connection = ReadServicesValue(kServicesSection, "ConnTimeOut", kDefaultConnTimeOut);
  t.command = ReadServicesValue(kServicesSection, "CommandTimeOut", kDefaultCommandTimeOut);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts = t;
}

// ============================================================ dictionary

std::string TOvSysInfo::DictionaryConnectionString(const std::string& key, bool server_side) {
  try {
    TOvRegistry reg;
    THKEY_DravoConfig& dravo = OpenDravo(reg, key);
    bool platform = server_side ? ServerOnPlatform(dravo) : ClientOnPlatform(dravo);
    THKEY_VelmoConfig* velmo = platform ? &OpenVelmo(reg, key) : nullptr;
    return DictionaryCnxn(key, dravo, velmo);
  } catch (const std::exception& e) {
    LogError("TOvSysInfo.DictionaryConnectionString llave " + key, e);
    return "";
  }
}

std::string TOvSysInfo::BuildConnectionString(const std::string& server, const std::string& user,
                                              const std::string& password, const std::string& catalog,
                                              bool integrated, bool shape) {
  std::string s = shape ? "Provider=MSDataShape.1;Data Provider=SQLOLEDB.1;Persist Security Info=True;"
                        : "Provider=SQLOLEDB.1;Persist Security Info=True;";
  if (!catalog.empty()) s += "Initial Catalog=" + ConnectionValue(catalog) + ";";
  if (integrated) {
    s += "Integrated Security=SSPI;";
  } else {
    if (!user.empty()) s += "User ID=" + ConnectionValue(user) + ";";
    if (!password.empty()) s += "Password=" + ConnectionValue(password) + ";";
  }
  s += "Data Source= " + (server.empty() ? std::string("(Local)") : ConnectionValue(server)) + ";";
  return s;
}

void TOvSysInfo::SetRemoteDictionaryFetcher(RemoteDictionaryFetcher fetcher) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_remote_fetcher = std::move(fetcher);
}

std::string TOvSysInfo::ServiceList(const std::string& connection_string) {
  if (connection_string.empty()) return "";
  Timeouts t = CurrentTimeouts();
  DataText out;
  try {
    for (const auto& [service, terminal] :
         QueryDictionaryServices(connection_string, t.connection, t.command)) {
      if (!service.empty()) out.Set(service, terminal);
    }
  } catch (const std::exception&) {
    // The driver's message may quote the connection string: only the fact
    // is logged.
    LogFile().Write(ltFail, "TOvSysInfo.ServiceList no fue posible leer la lista de servicios");
  }
  return out.Text();
}

}  // namespace orvex
