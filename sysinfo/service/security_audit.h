// The service's security audit trail: every administrative call and every
// refusal is written to the service's log (as an audit entry) and to syslog,
// facility LOG_AUTHPRIV, ident "OvSysInfo", whatever Log.Ini lets through,
// so that what a caller did or was refused is kept with the caller's uid and
// login.
//
// The syslog message goes straight to the local log socket (/dev/log, or the
// one the environment variable ORVEX_SYSLOG_SOCKET names) instead of through
// openlog(): openlog's ident and facility are process-wide and belong to the
// event log. Without a log daemon the message is lost and the log file still
// holds the entry; nothing here throws. Safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace orvex {

inline constexpr std::string_view kAuditIdent = "OvSysInfo";

// "uid <uid> (<login>)".
std::string CallerText(uid_t uid);

// "<operation> llamada administrativa del usuario uid <uid> (<login>)",
// written to both.
void AuditAdministrativeCall(std::string_view operation, uid_t uid);
// "<operation> Acceso denegado al usuario uid <uid> (<login>)", written to
// both.
void AuditRefusal(std::string_view operation, uid_t uid);
// Any other refusal, `text` as it stands, written to syslog only (the caller
// writes its own log entry).
void AuditToSyslog(std::string_view text);

}  // namespace orvex
