#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace orvex {

namespace {

// One end of a connection, reduced to what the socket table is keyed by.
struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t addr[4] = {0, 0, 0, 0};  // network order, as inet_diag wants it
  uint16_t port = 0;                // network order
};

// Reads a socket address; an IPv4-mapped IPv6 address becomes IPv4, because
// the socket at that end is an IPv4 socket in the kernel's table.
bool ToEndpoint(const sockaddr_storage& ss, Endpoint& out) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    out.addr[0] = in.sin_addr.s_addr;
    out.port = in.sin_port;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    out.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(&out.addr[0], in6.sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.addr, in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

bool Ends(int fd, Endpoint& local, Endpoint& peer) {
  sockaddr_storage a{}, b{};
  socklen_t la = sizeof a, lb = sizeof b;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) return false;
  return ToEndpoint(a, local) && ToEndpoint(b, peer) && local.family == peer.family;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The exact-lookup request for the socket whose local end is `peer` and whose
// remote end is `local`.
DiagRequest BuildRequest(const Endpoint& local, const Endpoint& peer) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_seq = 1;
  r.body.sdiag_family = static_cast<uint8_t>(peer.family);
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = ~0u;
  r.body.id.idiag_sport = peer.port;
  r.body.id.idiag_dport = local.port;
  std::memcpy(r.body.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(r.body.id.idiag_dst, local.addr, sizeof local.addr);
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// Whether the kernel's answer is the peer socket, established and owned by a
// process. A socket in TIME_WAIT or an orphan in FIN_WAIT2 comes back with
// uid 0 and no inode, which must not pass for root.
bool IsLiveMatch(const inet_diag_msg& m, const Endpoint& local, const Endpoint& peer) {
  size_t addr_size = peer.family == AF_INET ? 4 : 16;
  return m.idiag_family == peer.family && m.idiag_state == TCP_ESTABLISHED &&
         m.idiag_inode != 0 && m.id.idiag_sport == peer.port && m.id.idiag_dport == local.port &&
         std::memcmp(m.id.idiag_src, peer.addr, addr_size) == 0 &&
         std::memcmp(m.id.idiag_dst, local.addr, addr_size) == 0;
}

std::optional<uid_t> ParseAnswer(const char* data, ssize_t size, const Endpoint& local,
                                 const Endpoint& peer) {
  int left = static_cast<int>(size);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left);
       h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != 1 || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (IsLiveMatch(*m, local, peer)) return static_cast<uid_t>(m->idiag_uid);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> TcpPeerUid(int fd) {
  Endpoint local, peer;
  if (!Ends(fd, local, peer)) return std::nullopt;

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  timeval timeout{2, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  DiagRequest request = BuildRequest(local, peer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = recv(nl, answer, sizeof answer, 0);
    if (n > 0) uid = ParseAnswer(answer, n, local, peer);
  }
  close(nl);
  return uid;
}

}  // namespace orvex
