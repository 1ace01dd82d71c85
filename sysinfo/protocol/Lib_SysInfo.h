// The "Lib_SysInfo" declaration that OvSysInfo and its clients share: the
// library, its two services, their operations with identifiers, and every
// parameter's name, order and type. The message codec checks each message
// against these tables, so a parameter sent out of order, of another type,
// missing or extra never reaches a handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr std::string_view kLibSysInfoName = "Lib_SysInfo";
inline constexpr std::string_view kLibSysInfoId = "{A1CAFA10-7065-4FCC-9E2C-94EA5A65E107}";
inline constexpr std::string_view kLibSysInfoVersion = "3.0";

inline constexpr std::string_view kSvrSysInfo = "Svr_SysInfo";
inline constexpr std::string_view kSvcSysAdmin = "Svc_SysAdmin";

// A response is named by its operation followed by this suffix.
inline constexpr std::string_view kResponseSuffix = "Response";
// The first value of every response that has a result.
inline constexpr std::string_view kResultName = "Result";

// The wire types. The numbers are the type tags of the binary message.
enum class ParamType : unsigned char {
  kString = 1,       // 8-bit text (UTF-8 here)
  kWidestring = 2,   // UTF-16 text
  kInteger = 3,      // signed 32-bit integer
  kBoolean = 4,
  kServiceList = 5,  // array of `Service`
};

// "String", "Widestring", "Integer", "Boolean" or "ServiceList".
std::string_view ParamTypeName(ParamType type);

// Structure `Service`: fields `Name` (String) then `Start` (Boolean).
struct Service {
  std::string Name;
  bool Start = false;
  bool operator==(const Service&) const = default;
};
inline constexpr std::string_view kServiceStructId = "{0288F547-AB61-4A9A-A4F3-52E596553B83}";

// Array `ServiceList`: elements of `Service`.
using ServiceList = std::vector<Service>;
inline constexpr std::string_view kServiceListId = "{87155400-7919-4F33-A147-907D07456481}";

struct ParamDecl {
  std::string_view name;
  ParamType type;
};

struct OperationDecl {
  std::string_view name;
  std::string_view id;
  std::vector<ParamDecl> in;
  std::vector<ParamDecl> out;
  // Empty for the one-way operations, which have neither result nor response.
  std::optional<ParamType> result;

  bool one_way() const { return !result.has_value(); }
  // "Result" first, then the out parameters: the values of the response.
  std::vector<ParamDecl> ResponseParams() const;
};

struct ServiceDecl {
  std::string_view name;
  std::string_view id;
  std::string_view interface_id;  // interface "Default"
  std::vector<OperationDecl> operations;
};

// The two services in declaration order.
const std::vector<ServiceDecl>& LibSysInfoServices();

// The service of that exact name, or nullptr.
const ServiceDecl* FindService(std::string_view service);
// The operation of that exact name in that service, or nullptr.
const OperationDecl* FindOperation(std::string_view service, std::string_view operation);

}  // namespace orvex
