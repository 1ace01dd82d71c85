#include "sysinfo/service/security_audit.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"

namespace orvex {

namespace {

constexpr const char* kDefaultLogSocket = "/dev/log";
constexpr int kGrantPriority = LOG_AUTHPRIV | LOG_NOTICE;
constexpr int kRefusalPriority = LOG_AUTHPRIV | LOG_WARNING;
// A syslog datagram stays well under what every log daemon accepts.
constexpr size_t kMaxMessage = 2048;

// A login or a key comes from outside: no control character may cut the
// record or forge another.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, kMaxMessage));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// "<PRI>Mmm dd hh:mm:ss OvSysInfo[pid]: text", the form local log daemons
// read from their socket.
std::string SyslogRecord(int priority, std::string_view text) {
  char stamp[32] = {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  return "<" + std::to_string(priority) + ">" + stamp + " " + std::string(kAuditIdent) + "[" +
         std::to_string(getpid()) + "]: " + Printable(text);
}

void SendToSyslog(int priority, std::string_view text) {
  const std::string path = GetEnvOr("ORVEX_SYSLOG_SOCKET", kDefaultLogSocket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const std::string record = SyslogRecord(priority, text);
  // A daemon that is not there, or too busy to take the record, costs the
  // record; the service's own log still holds the entry.
  ::sendto(fd, record.data(), record.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  ::close(fd);
}

}  // namespace

std::string CallerText(uid_t uid) {
  return "uid " + std::to_string(uid) + " (" + LoginNameOfUid(uid) + ")";
}

void AuditAdministrativeCall(std::string_view operation, uid_t uid) {
  const std::string text =
      std::string(operation) + " llamada administrativa del usuario " + CallerText(uid);
  LogFile().WriteAudit(text);
  SendToSyslog(kGrantPriority, text);
}

void AuditRefusal(std::string_view operation, uid_t uid) {
  const std::string text =
      std::string(operation) + " Acceso denegado al usuario " + CallerText(uid);
  LogFile().WriteAudit(text);
  SendToSyslog(kRefusalPriority, text);
}

void AuditToSyslog(std::string_view text) { SendToSyslog(kRefusalPriority, text); }

}  // namespace orvex
