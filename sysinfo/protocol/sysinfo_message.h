// The binary message of "Lib_SysInfo": one request, response or error
// response, before encryption (sysinfo_channel.h carries it in a frame).
//
// Byte layout. Integers are little-endian; nothing may follow the last field.
//
//   offset size  field
//   0      4     magic "OVSI" (4F 56 53 49)
//   4      1     version, 1
//   5      1     kind: 1 request, 2 one-way request, 3 response, 4 error response
//   6      name  library, "Lib_SysInfo"
//          name  service, "Svr_SysInfo" or "Svc_SysAdmin"
//          name  message: the operation for a request and an error response,
//                the operation followed by "Response" for a response
//   then, for a request, a one-way request and a response:
//          1     parameter count N (at most 16)
//          N times:
//            name  parameter name
//            1     type tag: 1 String, 2 Widestring, 3 Integer, 4 Boolean,
//                  5 ServiceList
//            value as below
//   or, for an error response:
//          name  error class (e.g. "Exception")
//          text  error message
//
//   name        1-byte length (0..64), then that many printable ASCII bytes
//   text        4-byte length, then that many bytes (UTF-8)
//   String      as text
//   Widestring  4-byte count of UTF-16 code units, then 2 bytes per unit
//               (UTF-16LE)
//   Integer     4 bytes, two's complement
//   Boolean     1 byte, 0 or 1
//   ServiceList 4-byte element count (at most 65536), then per element the
//               fields of `Service` in order: Name as String, Start as Boolean
//
// A request carries the operation's in parameters, by name, in declared order.
// A response carries "Result" first, then the out parameters. The one-way
// operations ("InterruptServices", "ReleaseServices") travel as kind 2 with no
// parameters and are never answered. An error response whose request could
// not be understood names an empty service and message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sysinfo/protocol/Lib_SysInfo.h"

namespace orvex {

// A message that breaks the layout or the declaration. what() is a Spanish
// text fit for an error response; it never holds parameter values.
class MessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error raised by a service operation: the server sends its class name
// and message as an error response, and the client raises it again as one.
class SysInfoError : public std::runtime_error {
 public:
  SysInfoError(std::string error_class, const std::string& message)
      : std::runtime_error(message), error_class_(std::move(error_class)) {}
  const std::string& error_class() const { return error_class_; }

 private:
  std::string error_class_;
};

// The error class of an exception that is not a SysInfoError.
inline constexpr std::string_view kGenericErrorClass = "Exception";
// The error classes of the server's own refusals: a request that breaks the
// layout or the declaration, and a caller who may not make the call.
inline constexpr std::string_view kInvalidMessageClass = "EInvalidMessage";
inline constexpr std::string_view kAccessDeniedClass = "EAccessDenied";
// The refusal of a caller whose uid the server cannot learn.
inline constexpr std::string_view kUnknownCallerText =
    "Acceso denegado: no fue posible identificar al usuario que llama.";

// A parameter value. The alternatives are in the order of the type tags:
// String, Widestring, Integer, Boolean, ServiceList.
using Value = std::variant<std::string, std::u16string, int32_t, bool, ServiceList>;

// The declared type that a value has.
ParamType TypeOf(const Value& value);

enum class MessageKind : uint8_t {
  kRequest = 1,
  kOneWayRequest = 2,
  kResponse = 3,
  kError = 4,
};

struct Parameter {
  std::string name;
  Value value;
  bool operator==(const Parameter&) const = default;
};

struct Message {
  MessageKind kind = MessageKind::kRequest;
  std::string library{kLibSysInfoName};
  std::string service;
  std::string name;  // operation, or operation + "Response"
  std::vector<Parameter> params;
  std::string error_class;    // error responses only
  std::string error_message;  // error responses only
  bool operator==(const Message&) const = default;
};

inline constexpr size_t kMaxNameLength = 64;
inline constexpr size_t kMaxParams = 16;
inline constexpr size_t kMaxServiceListLength = 65536;
// No message, and so no frame, is larger than this.
inline constexpr size_t kMaxMessageSize = 16u << 20;

// The bytes of `message`, laid out as above, without checking it against the
// declaration (tests build wrong messages with it). Throws MessageError when a
// field does not fit the layout (a name longer than 64 bytes, ...).
std::string EncodeMessage(const Message& message);

// Parses `bytes` and checks the message against the declaration: known
// library, service and operation, a kind that fits the operation, and exactly
// the declared parameters in order with their types. Throws MessageError;
// never allocates more than the bytes given can hold.
Message DecodeMessage(std::string_view bytes);

// Builds a request of `operation` with `in` in declared order, naming each
// value; a one-way operation gives a one-way request. Throws MessageError when
// the operation is unknown or the values do not match its in parameters.
Message MakeRequest(std::string_view service, std::string_view operation,
                    std::vector<Value> in);
// Builds the response of `operation` from "Result" and the out parameters in
// that order. Throws MessageError as MakeRequest does, and for a one-way
// operation.
Message MakeResponse(std::string_view service, std::string_view operation,
                     std::vector<Value> values);
// Builds an error response about `operation` (both may be empty when the
// request could not be understood).
Message MakeErrorResponse(std::string_view service, std::string_view operation,
                          std::string_view error_class, std::string_view message);

// The values of a message's parameters, in order.
std::vector<Value> ValuesOf(const Message& message);

}  // namespace orvex
