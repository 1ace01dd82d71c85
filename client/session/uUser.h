// The user object ("VelmoCli.User", IUser): one user logged on through one
// installation key. The key session creates it (LogUser) and keeps it; the
// logons use it to open company sessions and the administrator session, to
// change the password and to list the user's companies. Every check is the
// application server's: the user calls the key's server session by name and
// reduces each result variant to a success flag and an error text.
//
// The password never stays in clear: what is kept is the password encrypted
// for the server (password_cipher.h) and a salted digest to check a later
// logon of the same user (ValidatePassword); Password answers an empty
// text. A user without a password is a state: the server receives an empty
// text, never a marker.
//
// A company that is not among the user's companies is refused without
// asking the server. A company session whose start fails after "Login"
// logs that descriptor out again.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/data/password_cipher.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

class Recordset;
class TClientSession;
class TKeyInfoLogOn;
struct TLoginInfo;

class TUser : public AutomationObject, public std::enable_shared_from_this<TUser> {
 public:
  TUser();
  ~TUser() override;
  std::string ClassName() const override { return "TUser"; }

  // Validates the user on the server ("IsValidUser") through the key
  // session `key_info` (its IAdmin face). An empty `password` means none.
  // False with `error` set when the server refuses or cannot be asked.
  bool StartUp(const std::string& user, const std::string& password, const std::string& session_id,
               bool net_user, const Variant& key_info, std::string& error);
  // The open session of `company_id`, or a new one after the server's
  // "Login"; nullptr (with `error`) when refused.
  std::shared_ptr<TClientSession> LogCompany(const std::string& company_id, std::string& error);
  std::shared_ptr<TClientSession> CompanyInterfaceof(const std::string& company_id);
  // {company name, company identifier} of `company_id`, or Empty.
  Variant GetCompanyInfo(const std::string& company_id);
  // Logs `company` off when only the list and the caller hold it; always
  // clears the caller's reference.
  void LogOffCompany(Variant& company);
  bool ChangePassword(const std::string& old_password, const std::string& new_password);
  bool ValidatePassword(const std::string& password) const { return password_.Matches(password); }
  std::shared_ptr<TClientSession> LogAdministrator(std::string& error);
  void LogOffAdministrator(Variant& administrator);
  // Logs every session on again after the server session was reopened;
  // false when any of them failed (the others are still tried).
  bool ReConnect();
  void DropInterface();

  const std::string& Name() const { return user_; }
  const std::string& UserID() const { return user_id_; }
  const std::string& FullName() const { return full_name_; }
  const std::string& LogOnID() const { return logon_id_; }
  const std::string& Domain() const { return domain_; }
  const std::string& ServerUserName() const { return domain_user_; }
  const std::string& SessionID() const { return session_id_; }
  int32_t QueryType() const { return query_type_; }
  bool IsVelmoUser() const { return !net_user_; }
  Variant CompaniesList();
  Variant LoggedCompanies() const;
  Variant Companies_RS() const;
  const DispatchPtr& KeyInfo() const { return key_; }
  // The references held on this object (the list, the callers).
  int32_t RefCount() const { return static_cast<int32_t>(weak_from_this().use_count()); }

 protected:
  const MemberTable& Members() const override;

 private:
  std::shared_ptr<TKeyInfoLogOn> Key() const;
  DispatchPtr ServerSession() const;
  bool Login(const std::string& company_name, std::string& error, TLoginInfo& info);
  void LogOut(const std::string& descriptor);
  std::string Encrypted(const std::string& password) const;
  void RemoveSession(const std::string& company_id);

  DispatchPtr key_;
  std::string domain_, user_, domain_user_;
  TSaltedPassword password_;
  std::string encrypted_password_;
  std::string session_id_, logon_id_;
  bool net_user_ = false;
  std::string user_id_, full_name_;
  int32_t query_type_ = 0;
  std::shared_ptr<Recordset> companies_;
  Variant companies_array_;
  std::vector<std::pair<std::string, std::shared_ptr<TClientSession>>> sessions_;
  std::shared_ptr<TClientSession> administrator_;
};

}  // namespace orvex
