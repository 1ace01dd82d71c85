// The event log: reports go to syslog under the facility LOG_USER, with the
// event source as the ident. Failures and exceptions are reported at error
// priority, everything else at info.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

enum class EventType { kError, kWarning, kInformation };

// A reporter bound to one event source.
class EventLog {
 public:
  explicit EventLog(std::string source) : source_(std::move(source)) {}

  const std::string& source() const { return source_; }

  // Sends one message; true when it was handed to syslog. Safe to call from
  // several threads and with several sources in one process.
  bool Report(EventType type, std::string_view message) const;

 private:
  std::string source_;
};

// The registry key that describes an event source, below HKEY_LOCAL_MACHINE.
std::string EventSourceKey(std::string_view source);

// Writes "EventMessageFile" = `message_file`, "CategoryCount" = 2 and
// "TypesSupported" = 7 under EventSourceKey(source). Throws RegistryError
// when the hive cannot be written.
void WriteEventSource(std::string_view source, const std::string& message_file);

// Registers `source` as WriteEventSource does, but only when the process runs
// as root (the administrators of this platform); every error is ignored.
void RegisterEventSource(std::string_view source, const std::string& message_file);

}  // namespace orvex
