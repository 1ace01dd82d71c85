#include "platform/event_log.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/registry.h"

namespace orvex {
namespace {

// openlog() keeps the ident pointer and is process-wide, so the idents live
// for the whole process and openlog + syslog run as one step under a lock.
std::mutex syslog_mutex;

const char* KeptIdent(const std::string& source) {
  static std::set<std::string>* idents = new std::set<std::string>;
  return idents->insert(source).first->c_str();
}

int Priority(EventType type) {
  switch (type) {
    case EventType::kError: return LOG_ERR;
    case EventType::kWarning: return LOG_WARNING;
    case EventType::kInformation: return LOG_INFO;
  }
  return LOG_INFO;
}

}  // namespace

bool EventLog::Report(EventType type, std::string_view message) const {
  std::lock_guard<std::mutex> lock(syslog_mutex);
  // glibc opens its socket to the log daemon close-on-exec.
  openlog(KeptIdent(source_), LOG_PID, LOG_USER);
  syslog(LOG_USER | Priority(type), "%.*s", static_cast<int>(message.size()), message.data());
  return true;
}

std::string EventSourceKey(std::string_view source) {
  return "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + std::string(source);
}

void WriteEventSource(std::string_view source, const std::string& message_file) {
  const std::string key = EventSourceKey(source);
  Registry hklm(RootKey::kLocalMachine);
  hklm.Update([&](RegKey& top) {
    RegKey& k = top.Create(key);
    k.SetValue("EventMessageFile", RegValue::String(message_file));
    k.SetValue("CategoryCount", RegValue::Dword(2));
    k.SetValue("TypesSupported", RegValue::Dword(7));
  });
}

void RegisterEventSource(std::string_view source, const std::string& message_file) {
  // The registration is the administrators' business: root here. The Windows
  // programs skipped it on one major version of that system; Linux has no
  // such exception, so it is done on every version.
  if (geteuid() != 0) return;
  try {
    WriteEventSource(source, message_file);
  } catch (...) {
    // A source that cannot be registered still reports; nothing to do.
  }
}

}  // namespace orvex
