#include "sysinfo/protocol/uOvSysInfoGW.h"

#include <algorithm>

#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"

namespace orvex {

namespace {

// The lines of a text without their line ends (LF or CRLF).
std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string WithoutTag(std::string value, std::string_view tag) {
  return ReplaceAll(std::move(value), tag, "");
}

bool InComPlusSurrogate() {
  std::string name = ToLower(ProgramFileName());
  return name == "dllhost.exe" || name == "dllhost";
}

void RefuseInComPlus() {
  if (InComPlusSurrogate()) throw ESysInfoGateWay(TOvSysInfoGateWay::kNotInComPlus);
}

void Audit(const std::string& text) {
  try {
    LogFile().WriteAudit(text + ProgramFileName());
  } catch (...) {
    // The audit entry is a courtesy; it never stops the change.
  }
}

// Sends `part`'s pending changes with SetClient; clears them once taken.
bool SendClientPart(const std::string& key, TSysInfo& part) {
  if (!TOvSysInfoStub::SetClient(key, part.PendingChanges())) return false;
  part.ClearPendingChanges();
  return true;
}

// The process-wide objects, freed when the program ends.
std::unique_ptr<TSysClient> process_client;
std::unique_ptr<TSysClients> process_clients;
std::unique_ptr<TSysPlatformClient> process_platform_client;

}  // namespace

void RaiseIfSysInfoError(std::string_view answer) {
  size_t at = answer.find(kSysInfoException);
  if (at == std::string_view::npos) return;
  size_t start = at + kSysInfoException.size();
  if (start >= answer.size() || answer[start] != '=') throw ESysInfoGateWay(std::string(answer));
  std::string_view message = answer.substr(start + 1);
  message = message.substr(0, message.find_first_of("\r\n"));
  throw ESysInfoGateWay(std::string(message));
}

// ------------------------------------------------------------------ TSysInfo

TSysInfo::TSysInfo(std::string_view answer)
    : own_answer_(std::make_unique<DataText>(answer)), answer_(own_answer_.get()) {}

TSysInfo::TSysInfo(DataText* shared_answer) : answer_(shared_answer) {}

std::string TSysInfo::GetString(std::string_view name) const {
  return WithoutTag(answer_->Get(name), "<S>");
}

int TSysInfo::GetInteger(std::string_view name, int def) const {
  long long value = StrToIntDef(WithoutTag(answer_->Get(name), "<N>"), def);
  if (value < INT32_MIN || value > INT32_MAX) return def;
  return static_cast<int>(value);
}

bool TSysInfo::GetBoolean(std::string_view name, bool def) const {
  std::string text = Trim(WithoutTag(answer_->Get(name), "<B>"));
  if (EqualsNoCase(text, "True")) return true;
  if (EqualsNoCase(text, "False")) return false;
  long long number = 0;
  if (ParseInt(text, number)) return number != 0;
  return def;
}

void TSysInfo::SetString(std::string_view name, std::string_view value) {
  SetTagged(name, std::string(value) + "<S>");
}

void TSysInfo::SetInteger(std::string_view name, int value) {
  SetTagged(name, std::to_string(value) + "<N>");
}

void TSysInfo::SetBoolean(std::string_view name, bool value) {
  SetTagged(name, value ? "True<B>" : "False<B>");
}

void TSysInfo::SetTagged(std::string_view name, const std::string& tagged) {
  answer_->Set(name, tagged);
  pending_.Set(name, tagged);
}

// --------------------------------------------------------------- TSysInfoSrv

TSysInfoSrv::TSysInfoSrv(std::string key, std::string_view answer, TSysInfoLoader loader)
    : TSysInfo(answer), loader_(std::move(loader)), key_(std::move(key)) {}

void TSysInfoSrv::LoadMore(int data_option) {
  std::string answer = loader_(key_, data_option);
  RaiseIfSysInfoError(answer);
  MutableAnswer().Merge(answer);
}

// ------------------------------------------------------------ export options

TSysExpOption::TSysExpOption(std::string line_name, std::string_view value)
    : line_name_(std::move(line_name)) {
  for (const std::string& item : SplitListItems(value)) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    MutableAnswer().Set(Trim(item.substr(0, eq)), item.substr(eq + 1));
  }
}

TSysExpOptions::TSysExpOptions(DataText* client_answer) : TSysInfo(client_answer) {
  for (const auto& [name, value] : client_answer->Lines()) {
    if (FindNoCase(name, "ExpOption") == std::string::npos) continue;
    options_.push_back(std::make_unique<TSysExpOption>(name, value));
  }
}

const TSysExpOption* TSysExpOptions::Find(std::string_view class_name) const {
  for (const auto& option : options_) {
    if (EqualsNoCase(option->COM_Classname(), class_name)) return option.get();
  }
  return nullptr;
}

bool TSysExpOptions::AddClassName(std::string_view class_name) {
  if (Find(class_name)) return false;
  std::string name = "ExpOption" + std::to_string(options_.size());
  std::string value = QuoteListItem("COM_Classname=" + std::string(class_name));
  options_.push_back(std::make_unique<TSysExpOption>(name, value));
  MutableAnswer().Set(name, value);
  Queue(name, value);
  return true;
}

// ---------------------------------------------------------------- TSysClient

TSysClient::TSysClient(std::string key, std::string_view answer, TSysInfoLoader loader)
    : TSysInfoSrv(std::move(key), answer, std::move(loader)) {}

TSysClient::~TSysClient() = default;

std::string TSysClient::DictionaryCnxnStr() {
  if (!Answer().Has("DictionaryCnxnStr")) LoadMore(2);
  return GetString("DictionaryCnxnStr");
}

TConnectionInfo& TSysClient::ConnectionInfo() {
  if (!connection_info_) connection_info_ = std::make_unique<TConnectionInfo>(&MutableAnswer());
  return *connection_info_;
}

TCUConfig& TSysClient::CUConfig() {
  if (!cu_config_) {
    LoadMore(3);
    cu_config_ = std::make_unique<TCUConfig>(&MutableAnswer());
  }
  return *cu_config_;
}

TSysExpOptions& TSysClient::ExpOptions() {
  if (!exp_options_) {
    LoadMore(4);
    exp_options_ = std::make_unique<TSysExpOptions>(&MutableAnswer());
  }
  return *exp_options_;
}

// ------------------------------------------------------------ TSysInfoExecute

std::string TSysInfoExecute::Run() {
  std::string output = TOvSysInfoGateWay::Execute(process_name_, Input());
  MutableAnswer().Clear();
  MutableAnswer().Merge(output);
  return output;
}

// ---------------------------------------------------------------- key lists

TSysKeyList::TSysKeyList(std::string_view key_list) {
  for (std::string_view line : TextLines(key_list)) {
    std::string key = Trim(line);
    if (!key.empty()) keys_.push_back(std::move(key));
  }
}

bool TSysKeyList::Contains(std::string_view key) const {
  for (const std::string& k : keys_) {
    if (EqualsNoCase(k, key)) return true;
  }
  return false;
}

// ----------------------------------------------------------- the gateway

const char* const TOvSysInfoGateWay::kNotInComPlus =
    "No debería utilizar éste método dentro de un componente COM+, cree una nueva instancia "
    "usando SysClientNewInstance, SysServerNewInstance, SysClientsNewInstance, "
    "SysServersNewInstance.";

std::unique_ptr<TSysClient> TOvSysInfoGateWay::SysClientNewInstance(const std::string& key) {
  std::string answer = TOvSysInfoStub::GetClient(key, 0);
  RaiseIfSysInfoError(answer);
  return std::make_unique<TSysClient>(key, answer, &TOvSysInfoStub::GetClient);
}

TSysClient& TOvSysInfoGateWay::SysClient(const std::string& key) {
  RefuseInComPlus();
  process_client = SysClientNewInstance(key);
  return *process_client;
}

std::unique_ptr<TSysClients> TOvSysInfoGateWay::SysClientsNewInstance(int type_system) {
  std::string answer = TOvSysInfoStub::GetClients(type_system);
  RaiseIfSysInfoError(answer);
  return std::make_unique<TSysClients>(answer);
}

TSysClients& TOvSysInfoGateWay::SysClients(int type_system) {
  RefuseInComPlus();
  process_clients = SysClientsNewInstance(type_system);
  return *process_clients;
}

std::unique_ptr<TSysServer> TOvSysInfoGateWay::SysServerNewInstance(const std::string& key) {
  std::string answer = TOvSysInfoStub::GetServer(key, 0);
  RaiseIfSysInfoError(answer);
  return std::make_unique<TSysServer>(key, answer, &TOvSysInfoStub::GetServer);
}

std::unique_ptr<TSysServers> TOvSysInfoGateWay::SysServersNewInstance(int type_system) {
  std::string answer = TOvSysInfoStub::GetServers(type_system);
  RaiseIfSysInfoError(answer);
  return std::make_unique<TSysServers>(answer);
}

std::unique_ptr<TSysPlatformClient> TOvSysInfoGateWay::SysPlatformClientNewInstance() {
  std::string answer = TOvSysInfoStub::GetPlatformClient();
  RaiseIfSysInfoError(answer);
  return std::make_unique<TSysPlatformClient>(answer);
}

TSysPlatformClient& TOvSysInfoGateWay::SysPlatformClient() {
  RefuseInComPlus();
  process_platform_client = SysPlatformClientNewInstance();
  return *process_platform_client;
}

bool TOvSysInfoGateWay::SetClient(TSysClient& client) {
  Audit("TOvSysInfoGateWay.SetClient Invocador");
  bool own = SendClientPart(client.Key(), client);
  bool connection = SendClientPart(client.Key(), client.ConnectionInfo());
  bool options = true;
  if (TSysExpOptions* exp_options = client.ExpOptionsIfMade()) {
    options = SendClientPart(client.Key(), *exp_options);
  }
  return own && connection && options;
}

bool TOvSysInfoGateWay::SetClientCurrentUser(TSysClient& client) {
  Audit("TOvSysInfoGateWay.SetClientCurrentUser Invocador");
  TCUConfig* settings = client.CUConfigIfMade();
  if (!settings || !settings->HasPendingChanges()) return true;
  if (!TOvSysInfoStub::SetClientCurrentUser(client.Key(), settings->PendingChanges())) return false;
  settings->ClearPendingChanges();
  return true;
}

std::string TOvSysInfoGateWay::Execute(const std::string& process_name, const std::string& input) {
  std::string output;
  std::string result = TOvSysInfoStub::Execute(process_name, input, output);
  RaiseIfSysInfoError(result);
  return output;
}

void TOvSysInfoGateWay::InterruptServices() { TOvSysInfoStub::InterruptServices(); }

void TOvSysInfoGateWay::ReleaseServices() { TOvSysInfoStub::ReleaseServices(); }

bool TOvSysInfoGateWay::ServicesInterrupted() { return TOvSysInfoStub::ServicesInterrupted(); }

}  // namespace orvex
