#include "remoting/UControlesMix.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/automation/automation_error.h"
#include "platform/data/variant.h"

namespace orvex {

namespace {

// Throws the error being handled again as the same kind of error, its
// message followed by `suffix`.
[[noreturn]] void RethrowExtended(const std::string& suffix) {
  try {
    throw;
  } catch (const TNoSocketServerConectionDv& e) {
    throw TNoSocketServerConectionDv(e.what() + suffix, e.UnderlyingMessage);
  } catch (const EConnectionTypeNotAvailable& e) {
    throw EConnectionTypeNotAvailable(e.what() + suffix);
  } catch (const ESocketConnectionError& e) {
    throw ESocketConnectionError(e.what() + suffix);
  } catch (const EDataBlockError& e) {
    throw EDataBlockError(e.what() + suffix);
  } catch (const EInterpreterError& e) {
    throw EInterpreterError(e.what() + suffix);
  } catch (const AutomationError& e) {
    throw AutomationError(e.code(), e.what() + suffix);
  } catch (const VariantError& e) {
    throw VariantError(e.what() + suffix);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what() + suffix);
  }
}

// Connects a non-blocking socket and waits for the outcome; returns the
// system's error number, 0 on success.
int TryConnect(const addrinfo& a, int timeout_ms) {
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        error = ETIMEDOUT;
      } else if (n < 0) {
        error = errno;
      } else {
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string NoSocketServerMessage(const std::string& computer) {
  return "Ocurrió un error accediendo al servidor de sockets. Verfique que el servicio se encuentre funcionando "
         "en el servidor " +
         computer + ".";
}

std::string ConnectionTypeNotAvailableMessage(TConnectionTypeDv type) {
  const char* name = type == ctDCOM ? "DCOM (ctDCOM)" : "RDS (ctRDS)";
  return std::string("El tipo de conexión ") + name +
         " no está disponible en este sistema. Utilice la conexión por sockets (ctSocket)";
}

void ProbeSocketServer(const std::string& computer, int port, int timeout_ms) {
  auto fail = [&](const std::string& why) { throw TNoSocketServerConectionDv(NoSocketServerMessage(computer), why); };
  if (computer.empty()) fail(kNoAddressSpecified);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(computer.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) fail(::gai_strerror(rc));
  int error = ECONNREFUSED;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    error = TryConnect(*a, timeout_ms);
    if (error == 0) break;
  }
  ::freeaddrinfo(list);
  if (error != 0) fail(std::strerror(error));
}

void TDCOMConnection::SetConnected(bool value) {
  if (value) throw EConnectionTypeNotAvailable(ConnectionTypeNotAvailableMessage(ctDCOM));
}

void TRDSConnection::SetConnected(bool value) {
  if (value) throw EConnectionTypeNotAvailable(ConnectionTypeNotAvailableMessage(ctRDS));
}

TComponentConnectionDV::TComponentConnectionDV() {
  socket_.Name = "SocketConnection";
  socket_.SetSupportCallbacks(false);
}

TComponentConnectionDV::~TComponentConnectionDV() {
  try {
    socket_.SetConnected(false);
  } catch (...) {
  }
}

std::string TComponentConnectionDV::GetComputerName() {
  std::string value = ComputerName;
  if (_OnGetComputerName) _OnGetComputerName(*this, value);
  return value;
}

TConnectionTypeDv TComponentConnectionDV::GetConnectionType() {
  TConnectionTypeDv value = ConnectionType;
  if (_OnGetConnectionType) _OnGetConnectionType(*this, value);
  return value;
}

int32_t TComponentConnectionDV::GetInternetTimeOut() {
  int32_t value = InternetTimeOut;
  if (_OnGetInternetTimeout) _OnGetInternetTimeout(*this, value);
  return value;
}

int32_t TComponentConnectionDV::GetPort() {
  int32_t value = Port;
  if (_OnGetPort) _OnGetPort(*this, value);
  return value;
}

bool TComponentConnectionDV::Connected() {
  switch (GetConnectionType()) {
    case ctDCOM: return dcom_.Connected();
    case ctRDS: return rds_.Connected();
    case ctSocket: return socket_.Connected();
  }
  return false;
}

DispatchPtr TComponentConnectionDV::AppServer() {
  switch (GetConnectionType()) {
    case ctDCOM: return dcom_.AppServer();
    case ctRDS: return rds_.AppServer();
    case ctSocket: return socket_.AppServer();
  }
  return nullptr;
}

void TComponentConnectionDV::SetConnected(bool value) {
  TConnectionTypeDv type = GetConnectionType();
  try {
    ApplyConnected(type, value);
  } catch (...) {
    std::string suffix = " - " + GetComputerName() + " : " + ServerName;
    if (type == ctDCOM) suffix += "\r" + ServerGUID;
    RethrowExtended(suffix);
  }
}

void TComponentConnectionDV::ApplyConnected(TConnectionTypeDv type, bool value) {
  switch (type) {
    case ctDCOM:
      dcom_.ComputerName = GetComputerName();
      dcom_.ServerName = ServerName;
      dcom_.ServerGUID = ServerGUID;
      dcom_.SetConnected(value);
      return;
    case ctRDS:
      rds_.ComputerName = GetComputerName();
      rds_.ServerName = ServerName;
      rds_.InternetTimeout = GetInternetTimeOut();
      rds_.SetConnected(value);
      return;
    case ctSocket:
      if (socket_.Connected() == value) return;
      if (value) {
        socket_.SetHost(GetComputerName());
        socket_.ServerName = ServerName;
        socket_.ServerGUID = ServerGUID;
        socket_.Port = GetPort();
        socket_.ReplyTimeout = ReplyTimeout;
      }
      socket_.SetConnected(value);
      return;
  }
  throw EConnectionTypeNotAvailable("Tipo de conexión desconocido (" + std::to_string(static_cast<int>(type)) + ")");
}

void TComponentConnectionDV::ConnectChecked(int32_t timeout_ms) {
  if (ConnectionType == ctSocket) ProbeSocketServer(GetComputerName(), GetPort(), timeout_ms);
  SetConnected(true);
}

}  // namespace orvex
