// The calls made on the application server's objects, typed: the server
// session of an installation key, the component servers a logical component
// name resolves to, and the mask manager. Each call is late-bound, by name,
// on the object the caller holds (usually a connection's AppServer); out
// arguments travel by reference and come back into the typed outputs.
//
// Server methods answer a result variant (empty for success); every wrapper
// reduces it to a TAppServerResult: a success flag and the error text the
// programs show (ResultText of uVarResult.h). A call that cannot be made (no
// such member, a broken connection, an automation error of the server) and a
// result that is not a result variant are thrown, as the callers handle
// those as their own failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/data/uVarResult.h"
#include "platform/data/variant.h"

namespace orvex {

// The outcome of one server method.
struct TAppServerResult {
  bool Success = true;
  // " Message" or " Message (NativeMessage) " on failure; empty on success.
  std::string ErrorText;
  // The result variant as the server returned it.
  Variant Result;

  // The first result of the variant with its detailed errors; null on
  // success.
  std::unique_ptr<TVarResult> Details() const { return TVarResult::FromVariant(Result); }
};

// Reduces a result variant. Throws TConvertError when `result` is neither
// empty nor a result variant.
TAppServerResult ReduceResult(const Variant& result);

// Calls `method` of `server` with `args` (in call order; by-reference
// arguments receive the server's values) and reduces its result.
TAppServerResult CallAppServer(IDispatchObject& server, std::string_view method, std::vector<Variant> args);

// ---- Server session of an installation key

struct TValidUserInfo {
  bool Valid = false;
  Variant Companies;  // recordset of the user's companies
  int32_t UserNumber = 0;
  std::string FullName;
  int32_t QueryType = 0;
};

struct TLoginInfo {
  bool Logged = false;
  std::string ClientDescriptor;
  bool TotalAccess = false;
  Variant AccessPermissions;  // byte arrays
  Variant CustomPermissions;
};

struct TAccessibilityInfo {
  bool TotalAccess = false;
  Variant AccessPermissions;
  Variant CustomPermissions;
};

class TServerSessionCalls {
 public:
  TServerSessionCalls() = delete;

  static TAppServerResult GetSystemVersion(IDispatchObject& session, const std::string& key, std::string& version);
  static TAppServerResult GetSystemMode(IDispatchObject& session, int32_t& mode);
  static TAppServerResult GetProductInfo(IDispatchObject& session, const std::string& key, std::string& system_type,
                                         std::string& country_code, std::string& category);
  // `network_user` travels by reference and comes back as the server left it.
  static TAppServerResult IsValidUser(IDispatchObject& session, const std::string& key,
                                      const std::string& domain_user, const std::string& terminal,
                                      const std::string& encrypted_password, bool& network_user,
                                      TValidUserInfo& info);
  // An empty company opens an administrator session.
  static TAppServerResult Login(IDispatchObject& session, const std::string& key, const std::string& domain_user,
                                const std::string& encrypted_password, const std::string& terminal,
                                const std::string& company, TLoginInfo& info);
  static TAppServerResult LogOut(IDispatchObject& session, const std::string& descriptor);
  static TAppServerResult ChangePassword(IDispatchObject& session, const std::string& descriptor,
                                         const std::string& encrypted_old, const std::string& encrypted_new);
  // `modules` in/out: the modules recordset.
  static TAppServerResult GetModules(IDispatchObject& session, const std::string& descriptor, Variant& modules);
  // `search` empty for the whole menu of `module`; `menu_items` in/out.
  static TAppServerResult GetMenuItems(IDispatchObject& session, const std::string& descriptor,
                                       const Variant& module, const Variant& search, Variant& menu_items);
  static TAppServerResult GetAccessibility(IDispatchObject& session, const std::string& descriptor,
                                           TAccessibilityInfo& info);
  static TAppServerResult GetCompanyOLAPDatabase(IDispatchObject& session, const std::string& descriptor,
                                                 std::string& database);
  static TAppServerResult GetCompanyOLAPServer(IDispatchObject& session, const std::string& descriptor,
                                               std::string& server);
  // The property "SystemMode" (no result variant).
  static int32_t SystemMode(IDispatchObject& session);
  // The key's dictionary connection string, enciphered, as hexadecimal text
  // (no result variant).
  static std::string GetDiccioConnectionString(IDispatchObject& session, const std::string& key);
};

// ---- Component servers

class TComponentServerCalls {
 public:
  TComponentServerCalls() = delete;

  // `request` is the request document's text; `data` in/out.
  static TAppServerResult GetData(IDispatchObject& server, const std::string& descriptor,
                                  const std::string& request, Variant& data);
  // `data`, `page_size` and `page_info` in/out.
  static TAppServerResult GetDataPage(IDispatchObject& server, const std::string& descriptor,
                                      const std::string& logical_name, Variant& data, Variant& page_size,
                                      const Variant& move_to, Variant& page_info, const Variant& filter_info);
  // `request` and `data` in/out.
  static TAppServerResult GetDataPageXML(IDispatchObject& server, const std::string& descriptor,
                                         Variant& request, Variant& data);
  // `data`, `apply_type` and `last_record_id` travel by reference.
  static TAppServerResult Apply(IDispatchObject& server, const std::string& descriptor,
                                const std::string& logical_name, Variant& data, Variant& apply_type,
                                Variant& last_record_id);
  // `output` in/out.
  static TAppServerResult Execute(IDispatchObject& server, const std::string& descriptor,
                                  const std::string& logical_name, const Variant& input, Variant& output);
  // Descriptor, names and parameters by reference, never compressed; `data`
  // receives the report.
  static TAppServerResult GetReportData(IDispatchObject& server, const std::string& descriptor,
                                        const std::string& logical_name, const std::string& report_name,
                                        Variant& parameters, Variant& data);
};

// ---- Mask manager ("Velmo_MaskCli.VelmoMaskCli")

class TMaskManagerCalls {
 public:
  TMaskManagerCalls() = delete;

  // The masks and company configuration recordsets, then `extra` arguments.
  static TAppServerResult Initiate(IDispatchObject& masks, const Variant& all_masks, const Variant& company_config,
                                   std::vector<Variant> extra = {});
  static TAppServerResult InitiateForCompany(IDispatchObject& masks, const std::string& company_id,
                                             const Variant& data);
  // The Boolean answer; the display and edit masks on success, the
  // manager's error text in `error` otherwise.
  static bool GetDelphiMask(IDispatchObject& masks, const std::string& company_id, const std::string& mask_name,
                            std::string& display_mask, std::string& edit_mask, std::string& error);
};

}  // namespace orvex
