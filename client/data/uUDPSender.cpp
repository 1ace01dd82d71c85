#include "client/data/uUDPSender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace orvex {
namespace {

// The first IPv4 address of `host`; with `numeric_only`, no name service is
// asked (the broadcast address is a setting, never a name).
std::optional<sockaddr_in> ResolveIpv4(const std::string& host, uint16_t port, bool numeric_only) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  sockaddr_in address{};
  if (found->ai_addrlen == sizeof(address)) {
    address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address.sin_port = htons(port);
  }
  ::freeaddrinfo(found);
  if (address.sin_family != AF_INET) return std::nullopt;
  return address;
}

// One datagram through a socket made for it. MSG_DONTWAIT: a full send
// buffer loses the notification rather than stalling the caller's thread.
bool SendOnce(const sockaddr_in& to, std::string_view datagram, bool broadcast) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  bool ready = !broadcast || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0;
  bool sent = ready && ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to),
                                sizeof(to)) == static_cast<ssize_t>(datagram.size());
  ::close(fd);
  return sent;
}

}  // namespace

TUDPSender::TUDPSender(std::string broadcast_address, uint16_t port)
    : broadcast_address_(std::move(broadcast_address)), port_(port) {}

bool TUDPSender::Broadcast(std::string_view datagram) const {
  std::optional<sockaddr_in> to = ResolveIpv4(broadcast_address_, port_, true);
  return to && SendOnce(*to, datagram, true);
}

bool TUDPSender::SendTo(std::string_view terminal_name, std::string_view datagram) const {
  std::optional<sockaddr_in> to = ResolveIpv4(HostOfTerminal(terminal_name), port_, false);
  return to && SendOnce(*to, datagram, false);
}

std::string TUDPSender::HostOfTerminal(std::string_view terminal_name) {
  return std::string(terminal_name.substr(0, terminal_name.find('{')));
}

}  // namespace orvex
