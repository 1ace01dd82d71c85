// The system information store: what the OvSysInfo service answers with.
//
// TOvSysInfo reads and writes the installation keys of the registry (the
// management product's tree and the platform's tree) and three ini files in
// the machine-wide data folder: "Platform.Ini", "Services.Ini" and, per
// installation and user, "CurrentUser.Ini". Answers are plain texts that
// cross the wire as one string (see "sysinfo/protocol/data_text.h"): key lists
// and data texts of CRLF-ended lines, or an error text "SysInfoException=...".
//
// Each function opens the registry afresh, so keys installed meanwhile are
// seen. The functions are not re-entrant: the service calls them one at a
// time (its information-service lock); ini saves also take the ini class's
// process-wide lock. Failures come back inside the text (Get) or as false
// (Set); only SetServer and SetClient on a key that is not installed throw.
// No secret (password, key, deciphered connection stream) is ever logged or
// put into an error text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

// A Set operation asked about a key that is not in the management
// product's tree. The service returns it to the caller as an error.
class EOvSysInfo : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the store knows of an installation whose server is another machine,
// to ask that server's session object for the dictionary connection string.
struct RemoteDictionaryRequest {
  std::string key;            // the installation key
  std::string DataCompName;   // computer of the data server component
  int DataConnType = 2;       // 0 DCOM, 1 RDS, 2 socket
  int DataPort = 2006;
  int DataTimeout = 60000;    // milliseconds
  std::string ServerGUID = "{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}";
  std::string ServerName = "Dravo_ServerManager.DravoSession";
};

// Asks the application server of `request` for its "GetDiccioConnectionString"
// of the key and returns the hexadecimal text it answered (enciphered for the
// installation, see "sysinfo/service/secret_store.h"). Throws on any failure.
using RemoteDictionaryFetcher = std::function<std::string(const RemoteDictionaryRequest&)>;

// "Error en <where>, con el detalle : (<detail>)": the one form of the
// store's and the logical processes' error messages.
std::string DetailError(std::string_view where, std::string_view detail);

class TOvSysInfo {
 public:
  TOvSysInfo() = delete;

  // TypeSystem of GetServers / GetClients.
  static constexpr int kOnPlatform = 0;
  static constexpr int kNotOnPlatform = 1;
  static constexpr int kAllSystems = 2;

  // DataOption of GetServer (0 to 2) and GetClient (0 to 4); any other value
  // counts as kInstallationData.
  static constexpr int kInstallationData = 0;
  static constexpr int kServiceList = 1;
  static constexpr int kDictionaryConnection = 2;
  static constexpr int kUserSettings = 3;
  static constexpr int kExportOptions = 4;

  // The keys, in sorted order, whose server part ("Servidor" "PRESENTE") is
  // on this machine: on the platform for 0, not for 1, all for 2, none for
  // other values. Each key ends with CRLF. An error gives the error text
  // "Error en GetServers, con el detalle : (<message>)".
  static std::string GetServers(int type_system);
  // The same for the client part ("Cliente", platform when "PlataformaCliente"
  // is "3"); an error gives an empty list.
  static std::string GetClients(int type_system);

  // DataOption 0 (and any other value) the server data, 1 the service list,
  // 2 the line "DictionaryCnxnStr". An unknown key gives the error text
  // "No existe información para la llave <key>".
  static std::string GetServer(const std::string& key, int data_option);
  // DataOption 0 (and other values) the client data, 1 the service list,
  // 2 "DictionaryCnxnStr", 3 the user's CurrentUser.Ini section (created
  // with its defaults when the file is missing), 4 the export options.
  static std::string GetClient(const std::string& key, const std::string& user, int data_option);

  // Writes every typed line whose value exists in the installation's keys
  // (never creates one). False when a write failed; the other lines are
  // still written. Throw EOvSysInfo when the key is not in the management
  // product's tree.
  // SetClient writes "DataConnType" only as 0, 1 or 2 (another value makes
  // the result false), and adds an export option ("ExpOption" lines, whose
  // errors leave the result alone) only while there are fewer than
  // "MaxExportOptions" of [SysInfoService] (default 64) and its class name
  // has at most kMaxExportOptionLength characters.
  static bool SetServer(const std::string& key, const std::string& user, const std::string& sys_info);
  static bool SetClient(const std::string& key, const std::string& user, const std::string& sys_info);
  static constexpr int kDefaultMaxExportOptions = 64;
  static constexpr size_t kMaxExportOptionLength = 255;

  // Writes every line, tag removed, into section [key] of the user's
  // "CurrentUser.Ini". False when the key is not a client installation of
  // this machine, the user's name or folder is refused or the file cannot be
  // saved. The user is a bare login or one of the machine's domain; the file
  // (here and for GetClient's kUserSettings) is reached without links from
  // the data folder and read and written under the identity of the user
  // named, or of the thread's acting user when no local user has that name
  // (see "sysinfo/service/user_folders.h").
  static bool SetClientCurrentUser(const std::string& key, const std::string& user,
                                   const std::string& sys_info);

  // The [PlatformServer] / [PlatformClient] section of "Platform.Ini", with
  // its defaults added and saved first and the ports and folders corrected
  // in the answer, or an error text.
  static std::string GetPlatformServer();
  static std::string GetPlatformClient();
  // Writes every line, tag removed, into the section; false on error or
  // when the file is not trusted. An untrusted Platform.Ini is read as empty
  // by the Get functions and never written.
  static bool SetPlatformServer(const std::string& sys_info);
  static bool SetPlatformClient(const std::string& sys_info);

  // ---- Logical processes (sysinfo/service/uOvSysInfoExecute.cpp)
  // Runs the logical process named `process_name` (exact case):
  // "GetServerLastVersion", "GetClientLastVersion", "COPYFILE",
  // "AUTOCOPYFILE", "GETPATHFROMSTRINGCODE" or "RegisterApp", with the data
  // text `input_params` (UTF-8). Returns empty text on success, with the
  // process's output in `output_params`; on failure the error text
  // "SysInfoException=<message>" and an empty `output_params`. Never throws.
  //
  // The file processes write only inside the installation's folders (see
  // "sysinfo/service/execute_guard.h"): a destination or a component to
  // register elsewhere is refused, and "Move" deletes the source only when it
  // lies in an installation's working folder (otherwise the source is kept).
  // "AUTOCOPYFILE" then starts "OvSysinfoRestarter", looked up in
  // <common files>/Orvex/Compartido/ and else beside the running program,
  // without waiting. ".DLL" and ".SO" files are registered by the program
  // "RegSvr32" beside the running program, or the one the environment
  // variable ORVEX_REGSVR32 names. Installed files are root's, 0755 or 0644;
  // the restarter, RegSvr32 and every component that runs as code must pass
  // CheckProgramToRun ("platform/program_trust.h").
  static std::string Execute(const std::string& process_name, const std::string& input_params,
                             std::string& output_params);
  // The same for the caller `caller_uid`: the source of a copy is opened,
  // read and deleted with the caller's file-system identity, so the service
  // copies only what the caller could read and deletes only what the caller
  // could delete. The three-argument form acts for this process's user.
  static std::string Execute(const std::string& process_name, const std::string& input_params,
                             std::string& output_params, uid_t caller_uid);

  // ---- Services.Ini
  static constexpr const char* kServicesSection = "SysInfoService";
  static constexpr int kDefaultRefreshServicesTime = 300;
  static constexpr int kDefaultConnTimeOut = 30;
  static constexpr int kDefaultCommandTimeOut = 30;

  // The positive integer `name` of `section`; when it is missing or not a
  // positive integer, `def` is written (and saved) and returned. `def`
  // without writing when the data folder is unavailable or the file is one
  // the service does not trust (another owner, or writable by others).
  static int ReadServicesValue(const std::string& section, const std::string& name, int def);
  // Stores the decimal text; false when the file cannot be saved or is not
  // trusted.
  static bool WriteServicesValue(const std::string& section, const std::string& name, int value);
  // "RefreshServicesTime" (seconds, default 300) of `section`.
  static int GetRefreshServicesTime(const std::string& section = kServicesSection);

  // Reads "ConnTimeOut" and "CommandTimeOut" of [SysInfoService] for the
  // service list (creating them with their defaults). The service calls it
  // at start-up; the service list reads them once by itself otherwise.
  static void LoadTimeouts();

  // ---- Dictionary connection strings
  // The dictionary connection string of an installation ("" on any error).
  // `server_side` chooses the server's rule (platform when "PlataformaServer"
  // is "VELMO") or the client's ("PlataformaCliente" "3").
  static std::string DictionaryConnectionString(const std::string& key, bool server_side);

  // "Provider=SQLOLEDB.1;Persist Security Info=True;" (with the data-shaping
  // provider in front when `shape`), "Initial Catalog=", then
  // "Integrated Security=SSPI;" or "User ID=" and "Password=", then
  // "Data Source= <server>;" or "(Local)". Empty parts are left out; a value
  // holding ";" or a quote or starting or ending with a blank is quoted in
  // double quotes, so it cannot add attributes of its own.
  static std::string BuildConnectionString(const std::string& server, const std::string& user,
                                           const std::string& password, const std::string& catalog,
                                           bool integrated, bool shape);

  // The seam for installations whose server is another machine: until a
  // fetcher is set (by the program that links the server connection), such
  // an installation's connection string is empty. An empty function unsets.
  static void SetRemoteDictionaryFetcher(RemoteDictionaryFetcher fetcher);

  // The lines "COD_SERV=TERMINAL" of table PTA06 of the dictionary behind
  // `connection_string` (later rows replace earlier ones with the same
  // code). Nothing for an empty string; stops silently on an error.
  static std::string ServiceList(const std::string& connection_string);
};

}  // namespace orvex
