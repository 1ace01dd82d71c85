// Who is at the other end of a local TCP connection. TCP sockets carry no
// peer credentials, so the kernel's socket table is asked instead
// (NETLINK_SOCK_DIAG): the peer's own socket is the one whose local address
// is our peer address and whose remote address is our local address.
#pragma once

#include <optional>
#include <sys/types.h>

namespace orvex {

// The uid owning the peer socket of the connected TCP socket `fd`, when that
// peer is a socket of this machine (IPv4, IPv6 or IPv4-mapped IPv6) that is
// still established and belongs to a process. Empty in every other case
// (remote peer, peer already closing, lookup failure), so callers fail
// closed: a closing socket is reported by the kernel without its owner and
// must never be taken for root's.
std::optional<uid_t> TcpPeerUid(int fd);

}  // namespace orvex
