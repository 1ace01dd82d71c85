// TUDPSender: sends one datagram per call, each through a UDP socket of its
// own that lives only for that call, so senders need no lock and may run on
// any thread. A failure (no address, no socket, the send refused) is only
// returned, never raised: notifications between workstations are best
// effort, and their callers are not told.
//
// Only IPv4 is used: the notifications travel as subnet broadcasts, which
// IPv6 does not have, and a directed message must reach the same listener.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

class TUDPSender {
 public:
  // Sends to `broadcast_address` (a numeric IPv4 address) or to a terminal,
  // at `port`.
  TUDPSender(std::string broadcast_address, uint16_t port);

  // Sends `datagram` to the broadcast address with broadcasting enabled on
  // the socket. True when the datagram was handed to the network.
  bool Broadcast(std::string_view datagram) const;

  // Sends `datagram` to the host that `terminal_name` names (see
  // HostOfTerminal), resolved to its first IPv4 address. False when the
  // name does not resolve or the send fails.
  bool SendTo(std::string_view terminal_name, std::string_view datagram) const;

  // The host part of a terminal name: what comes before the first "{" (a
  // terminal-server session's name follows the computer name in braces).
  static std::string HostOfTerminal(std::string_view terminal_name);

 private:
  std::string broadcast_address_;
  uint16_t port_;
};

}  // namespace orvex
