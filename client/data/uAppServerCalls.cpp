/*
 * Typed wrappers that call each application-server method by name through CallByName. Inputs go by
 * value; outputs go as by-reference variants that point either at locals or at the caller's own
 * variants, and the locals are then copied into the typed outputs. Most wrappers go through
 * CallAppServer, which uses ReduceResult to turn the returned variant into a success flag, an
 * error text and the raw result. SystemMode, GetDiccioConnectionString and GetDelphiMask call
 * CallByName directly and convert its answer themselves. No state is kept between calls, and
 * outputs are filled even when Success is false, from whatever the server left in them.
 */
#include "client/data/uAppServerCalls.h"

#include "platform/automation/dispatch_object.h"

namespace orvex {

namespace {

// Wraps a pointer to `target`, so the server writes straight into that variant. The target must
// outlive the call; this holds for the locals below, because each is read only after CallAppServer
// returns.
Variant Ref(Variant& target) { return Variant::ByRef(&target); }

// Out values arrive as whatever the server put there; Empty and Null read
// as "nothing".
std::string TextOf(const Variant& v) { return v.IsEmptyOrNull() ? "" : v.ToText(); }
// Empty or Null gives 0 without reaching ToInt32; any other value converts as ToInt32 converts it.
int32_t IntOf(const Variant& v) { return v.IsEmptyOrNull() ? 0 : v.ToInt32(); }
// The && short-circuits, so ToBool only sees values other than Empty and Null, and those two read
// as false.
bool BoolOf(const Variant& v) { return !v.IsEmptyOrNull() && v.ToBool(); }

}  // namespace

// Success is the negation of ResultText's answer, and the same call fills ErrorText. Result keeps
// the server's variant as it came, so Details() can reread it later.
TAppServerResult ReduceResult(const Variant& result) {
  TAppServerResult reduced;
  reduced.Result = result;
  reduced.Success = !ResultText(result, reduced.ErrorText);
  return reduced;
}

TAppServerResult CallAppServer(IDispatchObject& server, std::string_view method, std::vector<Variant> args) {
  // `args` is moved into CallByName. Its by-reference entries still point at the caller's
  // variants, so the server's writes land there before the result is reduced.
  return ReduceResult(CallByName(server, method, DISPATCH_METHOD, std::move(args)));
}

// ---------------------------------------------------------------- server session

TAppServerResult TServerSessionCalls::GetSystemVersion(IDispatchObject& session, const std::string& key,
                                                       std::string& version) {
  // The out variant starts Empty; if the server leaves it that way, `version` becomes an empty
  // string.
  Variant out;
  TAppServerResult r = CallAppServer(session, "GetSystemVersion", {Variant(key), Ref(out)});
  version = TextOf(out);
  return r;
}

TAppServerResult TServerSessionCalls::GetSystemMode(IDispatchObject& session, int32_t& mode) {
  Variant out;
  TAppServerResult r = CallAppServer(session, "GetSystemMode", {Ref(out)});
  // A mode the server does not set reads as 0.
  mode = IntOf(out);
  return r;
}

TAppServerResult TServerSessionCalls::GetProductInfo(IDispatchObject& session, const std::string& key,
                                                     std::string& system_type, std::string& country_code,
                                                     std::string& category) {
  Variant type, country, cat;
  // The key goes by value; the three outs are separate locals, converted in argument order after
  // the call.
  TAppServerResult r = CallAppServer(session, "GetProductInfo", {Variant(key), Ref(type), Ref(country), Ref(cat)});
  system_type = TextOf(type);
  country_code = TextOf(country);
  category = TextOf(cat);
  return r;
}

TAppServerResult TServerSessionCalls::IsValidUser(IDispatchObject& session, const std::string& key,
                                                  const std::string& domain_user, const std::string& terminal,
                                                  const std::string& encrypted_password, bool& network_user,
                                                  TValidUserInfo& info) {
  // `network` starts with the caller's flag, so the server receives it as an in-value; it is read
  // back into `network_user` after the call.
  Variant network = Variant::Bool(network_user);
  Variant valid, companies, number, name, query;
  TAppServerResult r = CallAppServer(session, "IsValidUser",
                                     {Variant(key), Variant(domain_user), Variant(terminal),
                                      Variant(encrypted_password), Ref(network), Ref(valid), Ref(companies),
                                      Ref(number), Ref(name), Ref(query)});
  network_user = BoolOf(network);
  info.Valid = BoolOf(valid);
  // Companies is stored as the variant the server returned, with no conversion; an out the server
  // does not set stays Empty.
  info.Companies = companies;
  info.UserNumber = IntOf(number);
  info.FullName = TextOf(name);
  info.QueryType = IntOf(query);
  return r;
}

TAppServerResult TServerSessionCalls::Login(IDispatchObject& session, const std::string& key,
                                            const std::string& domain_user, const std::string& encrypted_password,
                                            const std::string& terminal, const std::string& company,
                                            TLoginInfo& info) {
  Variant logged, descriptor, total, access, custom;
  TAppServerResult r = CallAppServer(session, "Login",
                                     {Variant(key), Variant(domain_user), Variant(encrypted_password),
                                      Variant(terminal), Variant(company), Ref(logged), Ref(descriptor), Ref(total),
                                      Ref(access), Ref(custom)});
  info.Logged = BoolOf(logged);
  info.ClientDescriptor = TextOf(descriptor);
  info.TotalAccess = BoolOf(total);
  // The permission variants are kept as received; only the two flags and the descriptor are
  // converted.
  info.AccessPermissions = access;
  info.CustomPermissions = custom;
  return r;
}

TAppServerResult TServerSessionCalls::LogOut(IDispatchObject& session, const std::string& descriptor) {
  // LogOut has no out arguments, so the reduced result is the whole answer.
  return CallAppServer(session, "LogOut", {Variant(descriptor)});
}

TAppServerResult TServerSessionCalls::ChangePassword(IDispatchObject& session, const std::string& descriptor,
                                                     const std::string& encrypted_old,
                                                     const std::string& encrypted_new) {
  return CallAppServer(session, "ChangePassword",
                       {Variant(descriptor), Variant(encrypted_old), Variant(encrypted_new)});
}

TAppServerResult TServerSessionCalls::GetModules(IDispatchObject& session, const std::string& descriptor,
                                                 Variant& modules) {
  // `modules` is passed by reference directly, so whatever the caller put in it is sent, and the
  // server's value replaces it in place.
  return CallAppServer(session, "GetModules", {Variant(descriptor), Ref(modules)});
}

TAppServerResult TServerSessionCalls::GetMenuItems(IDispatchObject& session, const std::string& descriptor,
                                                   const Variant& module, const Variant& search,
                                                   Variant& menu_items) {
  // `module` and `search` go by value, a fixed I4 zero fills the fourth argument, and `menu_items`
  // is the only by-reference argument.
  return CallAppServer(session, "GetMenuItems",
                       {Variant(descriptor), module, search, Variant::I4(0), Ref(menu_items)});
}

TAppServerResult TServerSessionCalls::GetAccessibility(IDispatchObject& session, const std::string& descriptor,
                                                       TAccessibilityInfo& info) {
  Variant total, access, custom;
  TAppServerResult r =
      CallAppServer(session, "GetAccessibility", {Variant(descriptor), Ref(total), Ref(access), Ref(custom)});
  // Same conversion as Login: the flag through BoolOf, the permission variants untouched.
  info.TotalAccess = BoolOf(total);
  info.AccessPermissions = access;
  info.CustomPermissions = custom;
  return r;
}

TAppServerResult TServerSessionCalls::GetCompanyOLAPDatabase(IDispatchObject& session, const std::string& descriptor,
                                                             std::string& database) {
  Variant out;
  TAppServerResult r = CallAppServer(session, "GetCompanyOLAPDatabase", {Variant(descriptor), Ref(out)});
  database = TextOf(out);
  return r;
}

TAppServerResult TServerSessionCalls::GetCompanyOLAPServer(IDispatchObject& session, const std::string& descriptor,
                                                           std::string& server) {
  Variant out;
  TAppServerResult r = CallAppServer(session, "GetCompanyOLAPServer", {Variant(descriptor), Ref(out)});
  server = TextOf(out);
  return r;
}

int32_t TServerSessionCalls::SystemMode(IDispatchObject& session) {
  // This is a property read, not a method, so the answer is the value itself: Empty or Null give
  // 0, and nothing is reduced.
  return IntOf(CallByName(session, "SystemMode", DISPATCH_PROPERTYGET));
}

std::string TServerSessionCalls::GetDiccioConnectionString(IDispatchObject& session, const std::string& key) {
  // The answer is text rather than a result variant, so it goes through TextOf; Empty or Null give
  // an empty string.
  return TextOf(CallByName(session, "GetDiccioConnectionString", DISPATCH_METHOD, {Variant(key)}));
}

// ---------------------------------------------------------------- component servers

TAppServerResult TComponentServerCalls::GetData(IDispatchObject& server, const std::string& descriptor,
                                                const std::string& request, Variant& data) {
  // `data` goes in and comes back through the same caller variant.
  return CallAppServer(server, "GetData", {Variant(descriptor), Variant(request), Ref(data)});
}

TAppServerResult TComponentServerCalls::GetDataPage(IDispatchObject& server, const std::string& descriptor,
                                                    const std::string& logical_name, Variant& data,
                                                    Variant& page_size, const Variant& move_to, Variant& page_info,
                                                    const Variant& filter_info) {
  // `move_to` and `filter_info` go by value, while `data`, `page_size` and `page_info` are
  // references to the caller's variants, so the server can rewrite all three.
  return CallAppServer(server, "GetDataPage",
                       {Variant(descriptor), Variant(logical_name), Ref(data), Ref(page_size), move_to,
                        Ref(page_info), filter_info});
}

TAppServerResult TComponentServerCalls::GetDataPageXML(IDispatchObject& server, const std::string& descriptor,
                                                       Variant& request, Variant& data) {
  // Both `request` and `data` are the caller's variants by reference, so either may come back
  // changed.
  return CallAppServer(server, "GetDataPageXML", {Variant(descriptor), Ref(request), Ref(data)});
}

TAppServerResult TComponentServerCalls::Apply(IDispatchObject& server, const std::string& descriptor,
                                              const std::string& logical_name, Variant& data, Variant& apply_type,
                                              Variant& last_record_id) {
  // All three trailing arguments refer to the caller's variants, so the server's values for them,
  // `last_record_id` among them, reach the caller.
  return CallAppServer(server, "Apply",
                       {Variant(descriptor), Variant(logical_name), Ref(data), Ref(apply_type), Ref(last_record_id)});
}

TAppServerResult TComponentServerCalls::Execute(IDispatchObject& server, const std::string& descriptor,
                                                const std::string& logical_name, const Variant& input,
                                                Variant& output) {
  // `input` is sent by value; only `output` is written back.
  return CallAppServer(server, "Execute", {Variant(descriptor), Variant(logical_name), input, Ref(output)});
}

TAppServerResult TComponentServerCalls::GetReportData(IDispatchObject& server, const std::string& descriptor,
                                                      const std::string& logical_name,
                                                      const std::string& report_name, Variant& parameters,
                                                      Variant& data) {
  // The strings are copied into locals because they travel by reference. Anything the server
  // writes back to them is dropped with the locals, so the caller's strings stay as they were.
  Variant d(descriptor), name(logical_name), report(report_name);
  // The fourth argument is a constant false; `parameters` and `data` are the caller's variants,
  // both passed by reference.
  return CallAppServer(server, "GetReportData",
                       {Ref(d), Ref(name), Ref(report), Variant::Bool(false), Ref(parameters), Ref(data)});
}

// ---------------------------------------------------------------- mask manager

TAppServerResult TMaskManagerCalls::Initiate(IDispatchObject& masks, const Variant& all_masks,
                                             const Variant& company_config, std::vector<Variant> extra) {
  // The two recordsets come first, and the extra arguments follow in the order given, moved out of
  // the by-value vector.
  std::vector<Variant> args = {all_masks, company_config};
  for (Variant& v : extra) args.push_back(std::move(v));
  return CallAppServer(masks, "Initiate", std::move(args));
}

TAppServerResult TMaskManagerCalls::InitiateForCompany(IDispatchObject& masks, const std::string& company_id,
                                                       const Variant& data) {
  // `company_id` becomes a text variant, and `data` is passed as given.
  return CallAppServer(masks, "InitiateForCompany", {Variant(company_id), data});
}

bool TMaskManagerCalls::GetDelphiMask(IDispatchObject& masks, const std::string& company_id,
                                      const std::string& mask_name, std::string& display_mask,
                                      std::string& edit_mask, std::string& error) {
  // The three out variants start with the caller's current strings, so those reach the manager as
  // in-values before its answers overwrite them.
  Variant display(display_mask), edit(edit_mask), message(error);
  // This call skips ReduceResult: the manager answers a Boolean, so failure shows only through
  // that answer and the error text.
  Variant answer = CallByName(masks, "GetDelphiMask", DISPATCH_METHOD,
                              {Variant(company_id), Variant(mask_name), Ref(display), Ref(edit), Ref(message)});
  display_mask = TextOf(display);
  edit_mask = TextOf(edit);
  error = TextOf(message);
  // An Empty or Null answer reads as false.
  return BoolOf(answer);
}

}  // namespace orvex
