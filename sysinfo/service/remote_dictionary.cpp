#include "sysinfo/service/remote_dictionary.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "remoting/UControlesMix.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

namespace {

constexpr int kDefaultTimeoutMs = 60000;

TConnectionTypeDv ConnectionTypeOf(int value) {
  if (value < ctDCOM || value > ctSocket) {
    throw EConnectionTypeNotAvailable("Tipo de conexión desconocido (" + std::to_string(value) + ")");
  }
  return static_cast<TConnectionTypeDv>(value);
}

std::string AskServer(TComponentConnectionDV& connection, const std::string& key) {
  DispatchPtr session = connection.AppServer();
  if (session == nullptr) throw std::runtime_error("El servidor de aplicaciones no entregó su objeto de sesión");
  Variant answer = CallByName(*session, "GetDiccioConnectionString", DISPATCH_METHOD, {Variant(key)});
  return answer.ToText();
}

}  // namespace

std::string FetchRemoteDictionary(const RemoteDictionaryRequest& request) {
  const int timeout = request.DataTimeout > 0 ? request.DataTimeout : kDefaultTimeoutMs;
  auto connection = std::make_unique<TComponentConnectionDV>();
  connection->ComputerName = request.DataCompName;
  connection->ConnectionType = ConnectionTypeOf(request.DataConnType);
  connection->Port = request.DataPort;
  connection->InternetTimeOut = timeout;
  connection->ReplyTimeout = timeout;
  connection->ServerGUID = request.ServerGUID;
  connection->ServerName = request.ServerName;
  std::string hex;
  try {
    connection->ConnectChecked(timeout);
    hex = AskServer(*connection, request.key);
  } catch (...) {
    try {
      connection->SetConnected(false);
    } catch (...) {
    }
    throw;
  }
  connection->SetConnected(false);
  return hex;
}

void InstallRemoteDictionaryFetcher() { TOvSysInfo::SetRemoteDictionaryFetcher(FetchRemoteDictionary); }

}  // namespace orvex
