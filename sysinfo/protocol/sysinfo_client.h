// The client end of "Lib_SysInfo": one remote call per TCP connection, as the
// client programs make them. A call connects, sends the request, reads the
// response (none for a one-way operation), and closes, each step within its
// time-out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo/protocol/sysinfo_channel.h"
#include "sysinfo/protocol/sysinfo_message.h"
#include "sysinfo/protocol/sysinfo_settings.h"

namespace orvex {

struct SysInfoClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultSysInfoPort;
  CipherKey key{};
  std::chrono::milliseconds connect_timeout{5000};
  // Bounds the sending of the request and the wait for the whole response.
  std::chrono::milliseconds io_timeout{60000};
};

// Options that reach the service the settings describe: the listen address
// (127.0.0.1 when it is a wildcard, "0.0.0.0" or "::"), the port and the key.
SysInfoClientOptions ClientOptionsFrom(const SysInfoSettings& settings);

// Calls `operation` of `service` with the in parameters in declared order and
// returns the response's values: "Result" first, then the out parameters; an
// empty vector for a one-way operation. Throws SysInfoError (with the class
// and message the server sent) when the server answers with an error,
// ChannelError when the connection fails, and MessageError when the values do
// not fit the declaration or the response is not the one expected.
//
// A one-way call reads no response but waits (within io_timeout) for the
// server to close the connection, so the caller's socket is still there when
// the server asks the kernel who sent the request.
std::vector<Value> CallSysInfo(const SysInfoClientOptions& options, std::string_view service,
                               std::string_view operation, std::vector<Value> in);

// Sends any message, even one the declaration refuses, and returns the
// decoded answer (a response or an error response, not raised), or nothing
// when `expect_answer` is false. For tools and tests of the server's checks.
std::optional<Message> ExchangeSysInfo(const SysInfoClientOptions& options,
                                       const Message& request, bool expect_answer);

}  // namespace orvex
