// TComponentConnectionDV: the one connection component the programs create to
// reach an application server's object. It holds the settings (computer,
// connection type, port, time-out, server GUID and ProgID), each of which an
// event may supply instead of the stored value, and forwards to one of three
// inner connections: DCOM, RDS or the socket connection of SConnect_DV.h
// (without callbacks).
//
// Only the socket connection exists on this system. The DCOM and RDS
// connections keep their settings, but connecting them fails at once with
// EConnectionTypeNotAvailable "El tipo de conexión DCOM (ctDCOM) no está
// disponible en este sistema. Utilice la conexión por sockets (ctSocket)"
// (RDS (ctRDS) likewise), so a caller can fall back to ctSocket.
//
// Every failure while connecting or disconnecting is thrown again as the same
// kind of error with its message extended by " - ", the computer, " : " and
// the server name (for DCOM also a carriage return and the server GUID).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "remoting/SConnect_DV.h"
#include "platform/data/variant.h"

namespace orvex {

enum TConnectionTypeDv : int32_t { ctDCOM = 0, ctRDS = 1, ctSocket = 2 };

// The probe of the socket server failed. UnderlyingMessage is the probe's own
// error text.
class TNoSocketServerConectionDv : public std::runtime_error {
 public:
  TNoSocketServerConectionDv(const std::string& message, std::string underlying)
      : std::runtime_error(message), UnderlyingMessage(std::move(underlying)) {}
  std::string UnderlyingMessage;
};

// A connection type this system does not have (DCOM, RDS).
class EConnectionTypeNotAvailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Ocurrió un error accediendo al servidor de sockets. Verfique que el
// servicio se encuentre funcionando en el servidor <computer>."
std::string NoSocketServerMessage(const std::string& computer);
// The text of EConnectionTypeNotAvailable for `type`.
std::string ConnectionTypeNotAvailableMessage(TConnectionTypeDv type);

// Opens a TCP connection to `computer`:`port` and closes it again; waits at
// most `timeout_ms` for the connect (0 or less: the system's own limit).
// Throws TNoSocketServerConectionDv with the system's text of the failure.
void ProbeSocketServer(const std::string& computer, int port, int timeout_ms);

// The DCOM connection: settings only.
class TDCOMConnection {
 public:
  std::string ComputerName;
  std::string ServerName;
  std::string ServerGUID;
  bool Connected() const { return false; }
  // True throws EConnectionTypeNotAvailable; false does nothing.
  void SetConnected(bool value);
  DispatchPtr AppServer() const { return nullptr; }
};

// The RDS connection: settings only.
class TRDSConnection {
 public:
  std::string ComputerName;
  std::string ServerName;
  int InternetTimeout = 0;
  bool Connected() const { return false; }
  // True throws EConnectionTypeNotAvailable; false does nothing.
  void SetConnected(bool value);
  DispatchPtr AppServer() const { return nullptr; }
};

class TComponentConnectionDV;
using TGetStringNotifyEvent = std::function<void(TComponentConnectionDV& sender, std::string& data)>;
using TGetConnectionTypeNotifyEvent = std::function<void(TComponentConnectionDV& sender, TConnectionTypeDv& data)>;
using TGetIntegerNotifyEvent = std::function<void(TComponentConnectionDV& sender, int32_t& data)>;

class TComponentConnectionDV {
 public:
  // Creates the three inner connections, all disconnected; the socket
  // connection without callbacks.
  TComponentConnectionDV();
  // Disconnects (errors ignored) and frees the inner connections.
  ~TComponentConnectionDV();
  TComponentConnectionDV(const TComponentConnectionDV&) = delete;
  TComponentConnectionDV& operator=(const TComponentConnectionDV&) = delete;

  // Stored settings; the events below, when assigned, take precedence.
  std::string ComputerName;
  TConnectionTypeDv ConnectionType = ctSocket;
  int32_t InternetTimeOut = 0;  // milliseconds
  int32_t Port = 0;
  std::string ServerGUID;
  std::string ServerName;
  // Milliseconds a socket call waits for its reply; 0 or less waits without
  // limit (the default). Set by callers that must not hang on a silent
  // server, such as the information service.
  int32_t ReplyTimeout = 0;

  TGetStringNotifyEvent _OnGetComputerName;
  TGetConnectionTypeNotifyEvent _OnGetConnectionType;
  TGetIntegerNotifyEvent _OnGetInternetTimeout;
  TGetIntegerNotifyEvent _OnGetPort;

  // The effective settings (event, else stored value).
  std::string GetComputerName();
  TConnectionTypeDv GetConnectionType();
  int32_t GetInternetTimeOut();
  int32_t GetPort();

  // Asks the inner connection the connection type selects.
  bool Connected();
  // Connects or disconnects the selected inner connection (see the top).
  // The socket connection is touched only when its state differs.
  void SetConnected(bool value);
  // With the stored type ctSocket, first probes the socket server with
  // `timeout_ms` (TNoSocketServerConectionDv, the socket connection left
  // untouched); then connects.
  void ConnectChecked(int32_t timeout_ms);
  // The selected inner connection's server object; null when disconnected.
  DispatchPtr AppServer();

  TSocketConnection& SocketConnection() { return socket_; }
  TDCOMConnection& DCOMConnection() { return dcom_; }
  TRDSConnection& RDSConnection() { return rds_; }

 private:
  void ApplyConnected(TConnectionTypeDv type, bool value);

  TDCOMConnection dcom_;
  TRDSConnection rds_;
  TSocketConnection socket_;
};

}  // namespace orvex
