#include "sysinfo/protocol/sysinfo_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace orvex {

namespace {

const char kTimeout[] =
    "Se agotó el tiempo de espera de la comunicación con el Servicio de Información del "
    "Sistema.";

[[noreturn]] void ThrowErrno(const std::string& what, int err = errno) {
  throw ChannelError(what + " (error " + std::to_string(err) + ").");
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
void WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = RemainingMs(deadline);
    int n = ::poll(&p, 1, ms);
    if (n > 0) return;
    if (n == 0) throw ChannelError(kTimeout);
    if (errno != EINTR) ThrowErrno("Error de comunicación");
  }
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

bool TryConnect(const addrinfo& ai, Clock::time_point deadline, Socket& out) {
  Socket s(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!s.valid()) return false;
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, RemainingMs(deadline));
    while (n < 0 && errno == EINTR);
    if (n == 0) throw ChannelError(kTimeout);
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return false;
    }
  }
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::move(s);
  return true;
}

}  // namespace

Socket::~Socket() { Close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrInfoList list;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list.head) != 0) {
    throw ChannelError("Dirección no válida del Servicio de Información del Sistema: " + where +
                       ".");
  }
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    Socket s;
    if (TryConnect(*ai, deadline, s)) return s;
  }
  throw ChannelError("No fue posible conectar con el Servicio de Información del Sistema en " +
                     where + ".");
}

Socket ListenTcp(const std::string& address, uint16_t port) {
  std::string where = address + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  AddrInfoList list;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list.head) != 0 ||
      list.head == nullptr) {
    throw ChannelError("Dirección de escucha no válida: " + where + ".");
  }
  const addrinfo& ai = *list.head;
  Socket s(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!s.valid()) ThrowErrno("No fue posible crear el socket de escucha");
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(s.fd(), 128) != 0) {
    int err = errno;
    ThrowErrno("No fue posible escuchar en " + where, err);
  }
  return s;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return 0;
}

void WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitFor(fd, POLLOUT, deadline);
    } else if (n < 0 && errno != EINTR) {
      ThrowErrno("Error de comunicación al enviar");
    }
  }
}

bool ReadExact(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    size_t n = ReadSome(fd, out + got, size - got, deadline);
    if (n == 0) {
      if (got == 0) return false;
      throw ChannelError("La conexión se cerró antes de completar el mensaje.");
    }
    got += n;
  }
  return true;
}

size_t ReadSome(int fd, char* out, size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(fd, POLLIN, deadline);
    } else if (errno != EINTR) {
      ThrowErrno("Error de comunicación al recibir");
    }
  }
}

}  // namespace orvex
