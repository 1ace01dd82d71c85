#include "sysinfo/protocol/Lib_SysInfo.h"

namespace orvex {

namespace {

constexpr ParamType S = ParamType::kString;
constexpr ParamType W = ParamType::kWidestring;
constexpr ParamType I = ParamType::kInteger;
constexpr ParamType B = ParamType::kBoolean;
constexpr ParamType L = ParamType::kServiceList;

std::vector<ServiceDecl> BuildServices() {
  ServiceDecl info{
      kSvrSysInfo,
      "{1D4505D0-A04A-446C-9A13-E93FD7941123}",
      "{200045DD-E7A2-4149-BD60-78C39AA5992B}",
      {
          {"GetServers", "{1C743740-051D-41BE-91FC-21435E689CED}", {{"TypeSystem", I}}, {}, S},
          {"GetClients", "{345CDE60-B154-40C4-8A59-CF29E51C0D33}", {{"TypeSystem", I}}, {}, S},
          {"GetServer", "{AF6050B8-3599-4E3C-88B1-923761A160D4}",
           {{"HLNumber", S}, {"DataOption", I}}, {}, S},
          {"GetClient", "{ED69D5B2-016B-493F-A712-28E9B0A124F3}",
           {{"HLNumber", S}, {"UserName", S}, {"DataOption", I}}, {}, S},
          {"SetClient", "{A1440856-0945-4E39-8378-91F4DE16D74D}",
           {{"HLNumber", S}, {"UserName", S}, {"SysInfo", S}}, {}, B},
          {"SetServer", "{2B172715-FB37-4DF5-9DC0-453DCFCF193D}",
           {{"HLNumber", S}, {"UserName", S}, {"SysInfo", S}}, {}, B},
          {"SetClientCurrentUser", "{215CD6AF-6C51-4E90-BDBA-68F6F359E70F}",
           {{"HLNumber", S}, {"UserName", S}, {"SysInfo", S}}, {}, B},
          {"Execute", "{8646649A-C9D1-43B7-9558-F7609C783855}",
           {{"ProcessLogicalName", W}, {"InputParams", W}}, {{"OutPutParams", W}}, W},
          {"GetPlatformServer", "{E56B1F1D-D4A5-4EF9-99B4-9B4815EBABFB}", {}, {}, S},
          {"SetPlatformServer", "{F97D1B20-BBF7-48FA-8EE9-8E2738357742}", {{"SysInfo", S}}, {}, B},
          {"GetPlatformClient", "{2BB6491C-3F6B-44D0-B83A-E477B922661F}", {}, {}, S},
          {"SetPlatformClient", "{5B4A61C6-8425-4F12-B518-0033318CA0EF}", {{"SysInfo", S}}, {}, B},
      }};
  // "Interfaces de administración".
  ServiceDecl admin{
      kSvcSysAdmin,
      "{5F692209-2FB4-4EA4-BD76-744C36DC8109}",
      "{75EE89AB-8585-4E2C-89D1-14D862E8BAA6}",
      {
          {"GetServices", "{ED3A39F9-A08E-4E68-A3AB-85CF4C1AB57E}", {}, {{"aServiceList", L}}, B},
          {"InterruptServices", "{A66D579F-F683-467C-9C3B-8DDEFB6E5D80}", {}, {}, std::nullopt},
          {"ReleaseServices", "{14545E6F-B093-49DE-9430-615E220B3704}", {}, {}, std::nullopt},
          {"ServicesInterrupted", "{49A08C9C-B6D0-4FDD-A67E-F8CE85EE9C90}", {}, {}, B},
      }};
  return {info, admin};
}

}  // namespace

std::string_view ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::kString: return "String";
    case ParamType::kWidestring: return "Widestring";
    case ParamType::kInteger: return "Integer";
    case ParamType::kBoolean: return "Boolean";
    case ParamType::kServiceList: return "ServiceList";
  }
  return "?";
}

std::vector<ParamDecl> OperationDecl::ResponseParams() const {
  std::vector<ParamDecl> params;
  if (result) params.push_back({kResultName, *result});
  params.insert(params.end(), out.begin(), out.end());
  return params;
}

const std::vector<ServiceDecl>& LibSysInfoServices() {
  static const std::vector<ServiceDecl> services = BuildServices();
  return services;
}

const ServiceDecl* FindService(std::string_view service) {
  for (const ServiceDecl& decl : LibSysInfoServices()) {
    if (decl.name == service) return &decl;
  }
  return nullptr;
}

const OperationDecl* FindOperation(std::string_view service, std::string_view operation) {
  const ServiceDecl* decl = FindService(service);
  if (decl == nullptr) return nullptr;
  for (const OperationDecl& op : decl->operations) {
    if (op.name == operation) return &op;
  }
  return nullptr;
}

}  // namespace orvex
