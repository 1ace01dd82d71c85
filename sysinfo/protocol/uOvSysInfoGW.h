// TOvSysInfoGateWay: the client programs' view of the system information.
// It asks the local service through TOvSysInfoStub and turns the answer texts
// into objects with typed getters and setters: an installation's client
// record (TSysClient, with its connection settings, the current user's
// settings and the export options), a server record (TSysServer), the key
// lists (TSysClients, TSysServers) and the platform client record
// (TSysPlatformClient). Changes are collected in each object and sent back
// by SetClient and SetClientCurrentUser.
//
// Answers are data texts (sysinfo/protocol/data_text.h): lines "name=value",
// each ended by CRLF; an answer holding "SysInfoException" is an error, and every function that builds an
// object from one raises ESysInfoGateWay with the message after
// "SysInfoException=".
//
// Typed values carry tags: a setter stores the value followed by "<S>"
// (string), "<N>" (integer) or "<B>" (boolean) both in the object's answer
// and, as a line "name=tagged value", in its pending changes; getters remove
// their type's tag, so a value set locally reads back as set.
//
// Not thread-safe: the objects, and the process-wide ones of SysClient,
// SysClients and SysPlatformClient, belong to the thread that uses them (the
// main thread of the client programs). The stub's caches are guarded by the
// stub itself (uOvSysInfoStub.h).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sysinfo/protocol/data_text.h"

namespace orvex {

// An error answer of the service, raised again; what() is its message.
class ESysInfoGateWay : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises ESysInfoGateWay with the message of `answer` when it is an error
// text (holds "SysInfoException"): the rest of the line after
// "SysInfoException=", or the whole text when that name has no "=".
void RaiseIfSysInfoError(std::string_view answer);

// The base of the record objects: the answer as a name/value list and the
// pending changes to send.
class TSysInfo {
 public:
  // An object with an answer of its own, read from `answer` (a data text).
  explicit TSysInfo(std::string_view answer = "");
  virtual ~TSysInfo() = default;
  TSysInfo(const TSysInfo&) = delete;
  TSysInfo& operator=(const TSysInfo&) = delete;

  // The pending changes as typed input: "name=tagged value" lines, each
  // ended by CRLF; empty when there are none.
  std::string PendingChanges() const { return pending_.Text(); }
  bool HasPendingChanges() const { return !pending_.Empty(); }
  void ClearPendingChanges() { pending_.Clear(); }

  const DataText& Answer() const { return *answer_; }

  // Typed reads by data name. The string getter removes "<S>", the integer
  // getter "<N>", the boolean getter "<B>". An integer that is missing or not
  // a number gives `def`; a boolean reads "True"/"False" without regard to
  // case, or an integer (not 0 is true), else `def`.
  std::string GetString(std::string_view name) const;
  int GetInteger(std::string_view name, int def = 0) const;
  bool GetBoolean(std::string_view name, bool def = false) const;

  // Typed writes: the value with its tag goes into the answer and the
  // pending changes ("True<B>" for a true boolean).
  void SetString(std::string_view name, std::string_view value);
  void SetInteger(std::string_view name, int value);
  void SetBoolean(std::string_view name, bool value);

 protected:
  // An object that reads and writes its owner's answer (not a copy) and
  // keeps pending changes of its own. `shared_answer` must outlive it.
  explicit TSysInfo(DataText* shared_answer);

  DataText& MutableAnswer() { return *answer_; }
  // Puts "name=text" into the pending changes as it is (no tag added).
  void Queue(std::string_view name, std::string_view text) { pending_.Set(name, text); }

 private:
  void SetTagged(std::string_view name, const std::string& tagged);

  DataText pending_;
  std::unique_ptr<DataText> own_answer_;
  DataText* answer_;
};

// Fetches more of a record: (installation key, data option) -> answer text.
using TSysInfoLoader = std::function<std::string(const std::string& key, int data_option)>;

// A record of one installation that can fetch more of itself.
class TSysInfoSrv : public TSysInfo {
 public:
  TSysInfoSrv(std::string key, std::string_view answer, TSysInfoLoader loader);

  // The installation key the record belongs to.
  const std::string& Key() const { return key_; }

 protected:
  // Calls the loader with the key and `data_option` and merges the answer
  // into this record's. Raises ESysInfoGateWay, merging nothing, when the
  // answer is an error text.
  void LoadMore(int data_option);

 private:
  TSysInfoLoader loader_;
  std::string key_;
};

// The connection settings of a client: reads the client's answer.
class TConnectionInfo : public TSysInfo {
 public:
  explicit TConnectionInfo(DataText* client_answer) : TSysInfo(client_answer) {}

  std::string DataCompName() const { return GetString("DataCompName"); }
  std::string LookUpCompName() const { return GetString("LookUpCompName"); }
  std::string ReportCompName() const { return GetString("ReportCompName"); }
  std::string ServerGUID() const { return GetString("ServerGUID"); }
  std::string ServerName() const { return GetString("ServerName"); }
  int DataConnType() const { return GetInteger("DataConnType"); }
  int DataPort() const { return GetInteger("DataPort"); }
  int DataTimeout() const { return GetInteger("DataTimeout"); }
  int LookUpConnType() const { return GetInteger("LookUpConnType"); }
  int LookupPort() const { return GetInteger("LookupPort"); }
  int LookUpTimeout() const { return GetInteger("LookUpTimeout"); }
  int ReportConnType() const { return GetInteger("ReportConnType"); }
  int ReportPort() const { return GetInteger("ReportPort"); }
  int ReportTimeout() const { return GetInteger("ReportTimeout"); }

  void SetDataCompName(std::string_view value) { SetString("DataCompName", value); }
};

// The current user's settings of a client ("CurrentUser.Ini"), merged into
// the client's answer.
class TCUConfig : public TSysInfo {
 public:
  explicit TCUConfig(DataText* client_answer) : TSysInfo(client_answer) {}

  std::string UltimoAccesoEmpresa() const { return GetString("UltimoAccesoEmpresa"); }
  std::string UltimoAccesoDominio() const { return GetString("UltimoAccesoDominio"); }
  std::string UltimoAccesoUsuario() const { return GetString("UltimoAccesoUsuario"); }
  bool UsaLogueoRed() const { return GetBoolean("UsaLogueoRed", false); }
  bool ShowCopyRight() const { return GetBoolean("ShowCopyRight", true); }
  bool UpdateAutomatico() const { return GetBoolean("UpdateAutomatico", true); }

  void SetUltimoAccesoEmpresa(std::string_view value) { SetString("UltimoAccesoEmpresa", value); }
  void SetUltimoAccesoDominio(std::string_view value) { SetString("UltimoAccesoDominio", value); }
  void SetUltimoAccesoUsuario(std::string_view value) { SetString("UltimoAccesoUsuario", value); }
  void SetUsaLogueoRed(bool value) { SetBoolean("UsaLogueoRed", value); }
  void SetShowCopyRight(bool value) { SetBoolean("ShowCopyRight", value); }
  void SetUpdateAutomatico(bool value) { SetBoolean("UpdateAutomatico", value); }
};

// One export option: an answer line whose name contains "ExpOption". Its
// value is a comma-separated list of name=value items (an item in double
// quotes may hold blanks and commas, with inner quotes doubled).
class TSysExpOption : public TSysInfo {
 public:
  TSysExpOption(std::string line_name, std::string_view value);

  // The name of the answer line ("ExpOption0", ...).
  const std::string& LineName() const { return line_name_; }
  std::string COM_Classname() const { return GetString("COM_Classname"); }
  std::string Name() const { return GetString("Name"); }
  std::string Description() const { return GetString("Description"); }

 private:
  std::string line_name_;
};

// The export options of a client, merged into the client's answer.
class TSysExpOptions : public TSysInfo {
 public:
  // One option per line of `client_answer` whose name contains "ExpOption"
  // (without regard to case), in answer order.
  explicit TSysExpOptions(DataText* client_answer);

  size_t Count() const { return options_.size(); }
  const TSysExpOption& Option(size_t index) const { return *options_.at(index); }
  // The option whose "COM_Classname" is `class_name` (without regard to
  // case), or nullptr.
  const TSysExpOption* Find(std::string_view class_name) const;

  // When no option has that class name: adds the option "ExpOption" + Count()
  // with the value "COM_Classname=" + class name (quoted as a list item when
  // it holds blanks, commas or quotes), to the answer and to the pending
  // changes, which SetClient sends. Returns whether an option was added.
  bool AddClassName(std::string_view class_name);

 private:
  std::vector<std::unique_ptr<TSysExpOption>> options_;
};

// An installation's client record: GetClient with data option 0, and more on
// first use.
class TSysClient : public TSysInfoSrv {
 public:
  TSysClient(std::string key, std::string_view answer, TSysInfoLoader loader);
  ~TSysClient() override;

  std::string AdminApp() const { return GetString("AdminApp"); }
  std::string Categoria() const { return GetString("Categoria"); }
  std::string CountryCustomization() const { return GetString("CountryCustomization"); }
  std::string Description() const { return GetString("Description"); }
  std::string HLNumber() const { return GetString("HLNumber"); }
  std::string SystemDir() const { return GetString("SystemDir"); }
  std::string TipoSistema() const { return GetString("TipoSistema"); }
  std::string SystemVersion() const { return GetString("SystemVersion"); }
  std::string WorkingDir() const { return GetString("WorkingDir"); }
  bool AdminExist() const { return GetBoolean("AdminExist", false); }
  int UpdateExpress() const { return GetInteger("UpdateExpress"); }
  // When the answer has no "DictionaryCnxnStr", fetches it (data option 2)
  // and merges it in first. Raises ESysInfoGateWay on an error answer.
  std::string DictionaryCnxnStr();

  void SetSystemVersion(std::string_view value) { SetString("SystemVersion", value); }
  // Through the connection settings, so it travels with their changes.
  void SetDataCompName(std::string_view value) { ConnectionInfo().SetDataCompName(value); }
  // Through the current user's settings (fetched first if need be).
  void SetUltimoAccesoEmpresa(std::string_view value) { CUConfig().SetUltimoAccesoEmpresa(value); }
  void SetUltimoAccesoDominio(std::string_view value) { CUConfig().SetUltimoAccesoDominio(value); }
  void SetUltimoAccesoUsuario(std::string_view value) { CUConfig().SetUltimoAccesoUsuario(value); }
  void SetUsaLogueoRed(bool value) { CUConfig().SetUsaLogueoRed(value); }
  void SetShowCopyRight(bool value) { CUConfig().SetShowCopyRight(value); }

  // Made on first use and owned by the client. The current user's settings
  // fetch data option 3, the export options data option 4, and merge them
  // into the client's answer first; both raise ESysInfoGateWay on an error
  // answer (and are then fetched again on the next use).
  TConnectionInfo& ConnectionInfo();
  TCUConfig& CUConfig();
  TSysExpOptions& ExpOptions();

  // The parts made so far (nullptr before their first use).
  TConnectionInfo* ConnectionInfoIfMade() { return connection_info_.get(); }
  TCUConfig* CUConfigIfMade() { return cu_config_.get(); }
  TSysExpOptions* ExpOptionsIfMade() { return exp_options_.get(); }

 private:
  std::unique_ptr<TConnectionInfo> connection_info_;
  std::unique_ptr<TCUConfig> cu_config_;
  std::unique_ptr<TSysExpOptions> exp_options_;
};

// An installation's server record: GetServer with data option 0.
class TSysServer : public TSysInfoSrv {
 public:
  TSysServer(std::string key, std::string_view answer, TSysInfoLoader loader)
      : TSysInfoSrv(std::move(key), answer, std::move(loader)) {}

  std::string HlNumber() const { return GetString("HlNumber"); }
  std::string ServerSystemDir() const { return GetString("ServerSystemDir"); }
};

// The platform client record: GetPlatformClient.
class TSysPlatformClient : public TSysInfo {
 public:
  explicit TSysPlatformClient(std::string_view answer) : TSysInfo(answer) {}

  std::string CommonFilesOrvexClient() const { return GetString("CommonFilesOrvexClient"); }
  // Spelled "Orvet" in the platform's settings.
  std::string CommonFilesOrvetShared() const { return GetString("CommonFilesOrvetShared"); }
};

// One run of a logical process: input parameters set by name, the output
// parameters read by name afterwards.
class TSysInfoExecute : public TSysInfo {
 public:
  explicit TSysInfoExecute(std::string process_name) : process_name_(std::move(process_name)) {}

  // Adds the input line "name=value". The logical processes read their
  // values as they are, so no tag is added.
  void SetParam(std::string_view name, std::string_view value) { Queue(name, value); }
  // The input lines, each ended by CRLF.
  std::string Input() const { return PendingChanges(); }

  // Runs the process with the input (TOvSysInfoGateWay::Execute), keeps the
  // output as this object's answer, and returns the output text. Raises
  // ESysInfoGateWay with the process's error.
  std::string Run();
  // The output parameter `name` ("BKFile", "Path", ...).
  std::string Output(std::string_view name) const { return GetString(name); }

 private:
  std::string process_name_;
};

// A key list: one installation key per line.
class TSysKeyList {
 public:
  explicit TSysKeyList(std::string_view key_list);

  const std::vector<std::string>& Keys() const { return keys_; }
  size_t Count() const { return keys_.size(); }
  const std::string& operator[](size_t index) const { return keys_.at(index); }
  // Whether `key` is in the list (without regard to case).
  bool Contains(std::string_view key) const;

 private:
  std::vector<std::string> keys_;
};

class TSysClients : public TSysKeyList {
 public:
  using TSysKeyList::TSysKeyList;
};

class TSysServers : public TSysKeyList {
 public:
  using TSysKeyList::TSysKeyList;
};

class TOvSysInfoGateWay {
 public:
  TOvSysInfoGateWay() = delete;

  // GetClient(key, 0) as the process-wide client, which replaces (and
  // frees) the previous one; a reference to the previous one is then no
  // longer valid. Refused inside the COM+ surrogate (see below).
  static TSysClient& SysClient(const std::string& key);
  // The same as a new object owned by the caller.
  static std::unique_ptr<TSysClient> SysClientNewInstance(const std::string& key);

  // GetClients(type_system), process-wide or new.
  static TSysClients& SysClients(int type_system);
  static std::unique_ptr<TSysClients> SysClientsNewInstance(int type_system);

  static std::unique_ptr<TSysServer> SysServerNewInstance(const std::string& key);
  static std::unique_ptr<TSysServers> SysServersNewInstance(int type_system);

  // GetPlatformClient, process-wide or new.
  static TSysPlatformClient& SysPlatformClient();
  static std::unique_ptr<TSysPlatformClient> SysPlatformClientNewInstance();

  // Sends the client's own pending changes, then its connection settings',
  // then its export options', each with TOvSysInfoStub::SetClient; the first
  // two always (so the key's cached answer is dropped), the export options
  // only once they were made (making them would fetch them). Each part's
  // changes are cleared once the service took them, and kept for another
  // attempt when it did not. True when every send succeeded. Logs the audit
  // entry "TOvSysInfoGateWay.SetClient Invocador" + the program's file name.
  static bool SetClient(TSysClient& client);
  // Sends the current user's pending settings with
  // TOvSysInfoStub::SetClientCurrentUser; cleared once the service took them.
  // True when there was nothing to send. Logs
  // "TOvSysInfoGateWay.SetClientCurrentUser Invocador" + the file name.
  static bool SetClientCurrentUser(TSysClient& client);

  // Runs a logical process and returns its output. Raises ESysInfoGateWay
  // when the result holds "SysInfoException".
  static std::string Execute(const std::string& process_name, const std::string& input);

  // The stub's functions of the same names.
  static void InterruptServices();
  static void ReleaseServices();
  static bool ServicesInterrupted();

  // The text of the refusal of the process-wide functions inside the COM+
  // surrogate ("dllhost").
  static const char* const kNotInComPlus;
};

}  // namespace orvex
