/*
 * Represents one user logged on through a key and the server sessions opened for that user.
 * StartUp must come first: it splits the domain from the user name, keeps the key object, encrypts
 * the password with the server's public key and validates the user, storing the user number, full
 * name and company recordset. LogCompany and LogAdministrator then each call Login to open a
 * server session and wrap it in a TClientSession, kept in sessions_ or administrator_. LogOff*,
 * ReConnect and DropInterface close or restart those sessions. The company list is converted once
 * into a two-column array cached in companies_array_, and Members exposes all of this through
 * automation.
 */
#include "client/session/uUser.h"

#include "client/data/uAppServerCalls.h"
#include "client/data/velmocli_library.h"
#include "client/session/uClientSession.h"
#include "client/session/uKeyInfoLogOn.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset.h"
#include "platform/text.h"

namespace orvex {
namespace {

// Follows any by-reference wrapper and accepts only a dispatch variant; a dispatch object that is
// not a TClientSession yields nullptr through the dynamic cast.
std::shared_ptr<TClientSession> AsSession(const Variant& v) {
  const Variant& d = v.Deref();
  if (d.vt() != VT_DISPATCH) return nullptr;
  return std::dynamic_pointer_cast<TClientSession>(d.ToDispatch());
}

// A null session becomes an empty variant, so automation callers test for empty rather than a null
// object.
Variant SessionValue(const std::shared_ptr<TClientSession>& s) { return s ? Variant::Dispatch(s) : Variant(); }

}  // namespace

TUser::TUser() = default;
TUser::~TUser() = default;

// Null when StartUp received no key object; otherwise the key face is converted back to its
// TKeyInfoLogOn.
std::shared_ptr<TKeyInfoLogOn> TUser::Key() const { return key_ ? TKeyInfoLogOn::FromFace(key_) : nullptr; }

// Throws instead of returning null, so every server call below either gets a session or lands in
// its caller's catch block.
DispatchPtr TUser::ServerSession() const {
  std::shared_ptr<TKeyInfoLogOn> key = Key();
  DispatchPtr session = key ? key->SvrSession() : nullptr;
  if (!session) throw std::runtime_error("No hay conexión con el servidor de aplicaciones");
  return session;
}

// An empty password is no password: the server receives an empty text.
std::string TUser::Encrypted(const std::string& password) const {
  // Both the check and the encryption need a key, which is why a missing key throws
  // PasswordCipherError.
  if (password.empty()) return "";
  std::shared_ptr<TKeyInfoLogOn> key = Key();
  if (!key) throw PasswordCipherError("No hay llave para cifrar la contraseña");
  // The server's public key is read from the key's SystemDir on every call.
  return EncryptPassword(ReadServerPublicKey(key->SystemDir()), password);
}

bool TUser::StartUp(const std::string& user, const std::string& password, const std::string& session_id,
                    bool net_user, const Variant& key_info, std::string& error) {
  size_t slash = user.find('\\');
  domain_ = slash == std::string::npos ? "" : user.substr(0, slash);
  user_ = slash == std::string::npos ? user : user.substr(slash + 1);
  domain_user_ = Trim(domain_).empty() ? user_ : domain_ + "\\" + user_;
  session_id_ = session_id;
  net_user_ = net_user;
  logon_id_ = domain_user_ + session_id_ + (net_user ? "N" : "A");
  password_ = password.empty() ? TSaltedPassword() : TSaltedPassword(password);
  // Only a dispatch variant is kept as the key; anything else leaves key_ null, and StartUp then
  // answers false.
  key_ = key_info.Deref().vt() == VT_DISPATCH ? key_info.Deref().ToDispatch() : nullptr;
  // The session list is emptied on each StartUp without dropping the sessions it held.
  sessions_.clear();
  bool result = false;
  if (key_) {
    try {
      encrypted_password_ = Encrypted(password);
      // A local copy is passed, so whatever IsValidUser does with it leaves net_user_ as the
      // caller gave it.
      bool network = net_user_;
      TValidUserInfo info;
      TAppServerResult r = TServerSessionCalls::IsValidUser(*ServerSession(), Key()->HLNumber(), domain_user_,
                                                            TOvApplication::GetTerminalName(),
                                                            encrypted_password_, network, info);
      // A failed server call only records the error; whether the user is logged on is decided by
      // info.Valid alone.
      if (!r.Success) {
        error = r.ErrorText;
        LogFile().Write(ltFail, error + " (USU001svr)");
      }
      if (info.Valid) {
        user_id_ = std::to_string(info.UserNumber);
        full_name_ = info.FullName;
        // Companies are kept only if the returned object is a Recordset; otherwise companies_ is
        // null and the company list stays empty.
        companies_ = std::dynamic_pointer_cast<Recordset>(info.Companies.Deref().ToDispatch());
        query_type_ = info.QueryType;
        result = true;
      }
    } catch (const std::exception& e) {
      // An error text already set by the server is kept in preference to the exception text.
      if (error.empty()) error = e.what();
      LogFile().Write(ltUserLogOff, user_id_ + " " + user_ + " (USU001)");
      result = false;
    }
  }
  if (result) {
    LogFile().Write(ltUserLogin, "Se completó el proceso de logueo para " + logon_id_ + " (USU002)");
  } else {
    LogFile().Write(ltFail, "No fue posible completar el logueo para " + logon_id_ + " (USU003)");
  }
  return result;
}

bool TUser::Login(const std::string& company_name, std::string& error, TLoginInfo& info) {
  TLogScope scope("TUser.Login");
  try {
    // A non-interactive process appends its own user to the terminal name. From "D\\svc" the part
    // from the backslash is kept, giving "T1\\svc"; with no backslash, "svc" gives "T1svc".
    std::string terminal = TOvApplication::GetTerminalName();
    if (!TOvApplication::IsInteractiveUser()) {
      const std::string process_user = TOvApplication::GetCurrentUserName();
      size_t slash = process_user.find('\\');
      terminal += slash == std::string::npos ? process_user : process_user.substr(slash);
    }
    LogFile().WriteAudit("TUser.Login - Antes de llamar al Login - Con HLNumber");
    DispatchPtr session = ServerSession();
    TAppServerResult r = TServerSessionCalls::Login(*session, Key()->HLNumber(), domain_user_, encrypted_password_,
                                                    terminal, company_name, info);
    // On server failure the login info is reset, so the returned Logged flag is false.
    if (!r.Success) {
      error = r.ErrorText;
      info = TLoginInfo();
    }
    LogFile().WriteResult(ltDown, "TUser.Login", info.Logged);
    return info.Logged;
  } catch (const std::exception&) {
    // The failure is logged and the exception rethrown, so callers such as LogCompany handle it.
    LogFile().Write(ltError, "TUser.Login");
    throw;
  }
}

void TUser::LogOut(const std::string& descriptor) {
  try {
    // LogOut never throws: both a server failure and an exception only reach the log.
    TAppServerResult r = TServerSessionCalls::LogOut(*ServerSession(), descriptor);
    if (!r.Success) LogFile().Write(ltFail, r.ErrorText + "-(USU018svr)");
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Tratando de loguear al usuario " + user_ + ". (USU018)");
  }
}

std::shared_ptr<TClientSession> TUser::CompanyInterfaceof(const std::string& company_id) {
  // The comparison is trimmed and case-insensitive; stored ids are trimmed in LogCompany, so "
  // abc" finds "ABC".
  const std::string name = Trim(company_id);
  for (const auto& [id, session] : sessions_) {
    if (EqualsNoCase(id, name)) return session;
  }
  return nullptr;
}

void TUser::RemoveSession(const std::string& company_id) {
  const std::string name = Trim(company_id);
  // Only the first match is erased, and the iteration stops there, before the erase could
  // invalidate the loop.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (EqualsNoCase(it->first, name)) {
      sessions_.erase(it);
      return;
    }
  }
}

std::shared_ptr<TClientSession> TUser::LogCompany(const std::string& company_id, std::string& error) {
  // A blank company id returns nullptr and leaves error untouched.
  if (Trim(company_id).empty()) return nullptr;
  // An open session for the same company is returned again without logging in to the server.
  if (std::shared_ptr<TClientSession> open = CompanyInterfaceof(company_id)) return open;
  std::string company_name;
  try {
    Variant info = GetCompanyInfo(company_id);
    if (!info.IsArray()) {
      // Not one of the user's companies: nothing for the server to decide.
      error = "La empresa " + Trim(company_id) + " no está entre las empresas del usuario " + user_;
      LogFile().Write(ltFail, error + " (USU021)");
      return nullptr;
    }
    // Element 0 of the company info is the name, which is what Login takes.
    company_name = info.Array().At({0}).ToText();
    TLoginInfo login;
    if (!Login(company_name, error, login)) {
      LogFile().Write(ltFail, "No se pudo loguear al usuario " + user_ + " a la empresa " + Trim(company_name) +
                                  " (" + Trim(company_id) + ") (" + error + ") . (USU006)");
      return nullptr;
    }
    auto session = std::make_shared<TClientSession>();
    try {
      // The session receives shared_from_this, so this TUser must be owned by a shared_ptr, and
      // each session keeps the user alive.
      if (session->StartUp(user_id_, company_id, shared_from_this(), login.ClientDescriptor, login.TotalAccess,
                           login.AccessPermissions, login.CustomPermissions)) {
        // Stored under the trimmed id, which matches the trimmed lookup in CompanyInterfaceof.
        sessions_.emplace_back(Trim(company_id), session);
        LogFile().Write(ltCoLogin, session->CompanyID() + " " + session->Name() + " (USU005)");
        return session;
      }
      // The server opened a session that will not be used: close it.
      LogOut(login.ClientDescriptor);
    } catch (const std::exception&) {
      LogFile().Write(ltError, "No se pudo crear el componente de Empresa: " + Trim(company_id) + " (USU005)");
      LogOut(login.ClientDescriptor);
    }
    return nullptr;
  } catch (const std::exception&) {
    // Failing to reach the server for company data is reported to the key as a connection error.
    LogFile().Write(ltError, "No se pudo obtener información de la empresa: " + Trim(company_id) + " (USU007)");
    if (std::shared_ptr<TKeyInfoLogOn> key = Key()) key->NotifyConnectionError();
    return nullptr;
  }
}

Variant TUser::CompaniesList() {
  // The cache is cleared first, so a failure or an empty recordset leaves an empty variant and
  // GetCompanyInfo rebuilds on its next call.
  companies_array_ = Variant();
  try {
    if (key_ && companies_ && companies_->RecordCount() > 0) {
      // The walk runs over the recordset returned by Copy rather than over companies_ itself.
      Recordset rs = companies_->Copy();
      Variant array = Variant::Array(VT_VARIANT, {{0, static_cast<uint32_t>(rs.RecordCount())}, {0, 2}});
      int32_t row = 0;
      for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext(), ++row) {
        // Column 0 holds the company name and column 1 its id; LoggedCompanies uses the opposite
        // order.
        array.MutableArray().Set({row, 0}, rs.Value("NombreEmpresa"));
        array.MutableArray().Set({row, 1}, rs.Value("IdEmpresa"));
      }
      companies_array_ = array;
    }
  } catch (const std::exception&) {
    companies_array_ = Variant();
    LogFile().Write(ltError, "Leyendo la lista de empresas para el usuario " + logon_id_ + " (USU008)");
  }
  return companies_array_;
}

Variant TUser::GetCompanyInfo(const std::string& company_id) {
  try {
    // The array is built lazily on first use and rebuilt only while the cache is empty.
    if (companies_array_.IsEmpty()) CompaniesList();
    if (!companies_array_.IsArray()) return Variant();
    const SafeArray& a = companies_array_.Array();
    for (int32_t row = a.LBound(0); row <= a.UBound(0); ++row) {
      // Ids are compared trimmed but case-sensitively, unlike CompanyInterfaceof, so " 12" matches
      // "12" but "ab" does not match "AB".
      if (Trim(TextOf(a.At({row, 1}))) == Trim(company_id)) {
        // The result is a one-dimensional array: element 0 is the name, element 1 the id.
        Variant info = Variant::Array(VT_VARIANT, {{0, 2}});
        info.MutableArray().Set({0}, a.At({row, 0}));
        info.MutableArray().Set({1}, a.At({row, 1}));
        return info;
      }
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Obteniendo empresa para el usuario " + logon_id_ + " (USU011)");
  }
  return Variant();
}

void TUser::LogOffCompany(Variant& company) {
  std::shared_ptr<TClientSession> session = AsSession(company);
  // The caller's variant is cleared before the count is read, so its reference no longer counts.
  company = Variant();
  // The list and this call's copy: the caller held the last other reference.
  if (session && session.use_count() == 2) {
    RemoveSession(session->CompanyID());
    session->DropInterface();
  }
}

bool TUser::ChangePassword(const std::string& old_password, const std::string& new_password) {
  try {
    std::string descriptor;
    // The descriptor comes from the administrator session if there is one, otherwise from the
    // first company session, otherwise it stays empty.
    if (administrator_) {
      descriptor = administrator_->ClientDescriptor();
    } else if (!sessions_.empty()) {
      descriptor = sessions_.front().second->ClientDescriptor();
    }
    // The new password is encrypted before the call, but it is stored only after the server
    // accepts the change.
    const std::string new_encrypted = Encrypted(new_password);
    TAppServerResult r =
        TServerSessionCalls::ChangePassword(*ServerSession(), descriptor, Encrypted(old_password), new_encrypted);
    if (!r.Success) {
      LogFile().Write(ltFail, r.ErrorText + "-(USU010svr)");
      return false;
    }
    password_ = new_password.empty() ? TSaltedPassword() : TSaltedPassword(new_password);
    encrypted_password_ = new_encrypted;
    return true;
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Cambiando la contraseña para el usuario " + logon_id_ + " (USU010)");
    return false;
  }
}

std::shared_ptr<TClientSession> TUser::LogAdministrator(std::string& error) {
  // The label is built before the early return, so it is built even when an administrator session
  // already exists.
  const std::string label = " Administrador: " + Trim(user_) + " (" + Trim(full_name_) + ") ";
  if (administrator_) return administrator_;
  try {
    TLoginInfo login;
    // Logging in with an empty company name opens the administrator session.
    if (!Login("", error, login)) {
      LogFile().Write(ltFail, "No se pudo loguear al usuario como" + label + " (" + error + ") (USU015)");
      return nullptr;
    }
    auto session = std::make_shared<TClientSession>();
    try {
      if (session->StartUp(user_id_, "", shared_from_this(), login.ClientDescriptor, login.TotalAccess,
                           login.AccessPermissions, login.CustomPermissions)) {
        administrator_ = session;
        LogFile().Write(ltCoLogin, "Como " + label + " (USU013)");
        return administrator_;
      }
      LogOut(login.ClientDescriptor);
    } catch (const std::exception&) {
      LogFile().Write(ltError, "No se pudo crear el componente" + label + " (USU014)");
      LogOut(login.ClientDescriptor);
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError, "No se pudo obtener información de" + label + " (USU016)");
    if (std::shared_ptr<TKeyInfoLogOn> key = Key()) key->NotifyConnectionError();
  }
  return nullptr;
}

void TUser::LogOffAdministrator(Variant& administrator) {
  std::shared_ptr<TClientSession> session = AsSession(administrator);
  administrator = Variant();
  // Dropped only if this is the held administrator session and no other holder remains besides
  // administrator_ and this copy.
  if (session && session == administrator_ && session.use_count() == 2) {
    administrator_.reset();
    session->DropInterface();
  }
}

bool TUser::ReConnect() {
  bool result = true;
  std::string error;
  if (administrator_) {
    // The old server session is logged out first, and the same administrator object is restarted
    // with the new descriptor.
    LogOut(administrator_->ClientDescriptor());
    TLoginInfo login;
    if (Login("", error, login)) {
      try {
        result = administrator_->StartUp(user_id_, "", shared_from_this(), login.ClientDescriptor,
                                         login.TotalAccess, login.AccessPermissions, login.CustomPermissions);
      } catch (const std::exception&) {
        LogFile().Write(ltError, "No se pudo inicializar el componente Administrator. (USU020)");
        // Unlike the company sessions below, a failed administrator restart is rethrown and ends
        // ReConnect.
        throw;
      }
    } else {
      result = false;
    }
  }
  // Every session is restarted, also after one of them failed.
  for (const auto& [id, session] : std::vector(sessions_)) {
    try {
      // Id and name are read before DropInterface, which may clear them; the name is then used to
      // log in again.
      const std::string company_id = session->CompanyID();
      const std::string name = session->Name();
      session->DropInterface();
      TLoginInfo login;
      if (Login(name, error, login)) {
        if (!session->StartUp(user_id_, company_id, shared_from_this(), login.ClientDescriptor, login.TotalAccess,
                              login.AccessPermissions, login.CustomPermissions)) {
          result = false;
        }
      } else {
        result = false;
      }
    } catch (const std::exception&) {
      result = false;
      LogFile().Write(ltError, "En la reconexión del usuario " + logon_id_ + " (USU019)");
    }
  }
  return result;
}

void TUser::DropInterface() {
  try {
    while (!sessions_.empty()) {
      // Each session is taken off the list before it is dropped, so the list never holds a dropped
      // session; if a drop throws, the remaining sessions are cleared below without being dropped.
      std::shared_ptr<TClientSession> session = sessions_.front().second;
      sessions_.erase(sessions_.begin());
      session->DropInterface();
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError,
                    "Realizando el deslogueo de todas las empresas del usuario " + logon_id_ + " (USU012)");
  }
  sessions_.clear();
  // The administrator session goes too: it holds this user.
  if (std::shared_ptr<TClientSession> administrator = std::move(administrator_)) {
    try {
      administrator->DropInterface();
    } catch (const std::exception&) {
    }
  }
  companies_.reset();
  companies_array_ = Variant();
  LogFile().Write(ltUserLogOff, user_id_ + " " + user_ + " (USU004)");
  // The key is released last, after the logoff has been logged.
  key_.reset();
}

Variant TUser::LoggedCompanies() const {
  if (sessions_.empty()) return Variant();
  // Rows follow the order the sessions were opened, with column 0 holding the company id and
  // column 1 its name.
  Variant array = Variant::Array(VT_VARIANT, {{0, static_cast<uint32_t>(sessions_.size())}, {0, 2}});
  for (size_t i = 0; i < sessions_.size(); ++i) {
    array.MutableArray().Set({static_cast<int32_t>(i), 0}, Variant(sessions_[i].second->CompanyID()));
    array.MutableArray().Set({static_cast<int32_t>(i), 1}, Variant(sessions_[i].second->Name()));
  }
  return array;
}

Variant TUser::Companies_RS() const { return companies_ ? Variant::Dispatch(companies_) : Variant(); }

// The member table is a function-local static built on first use; its lambdas hold no instance and
// receive the user as their first argument.
const MemberTable& TUser::Members() const {
  using T = TUser;
  auto text = [](std::vector<Variant>& args, size_t i) { return TextOf(Argument(args, i)); };
  // Adapts a getter that takes no arguments into a property entry that ignores the call's
  // arguments.
  auto get = [](const char* name, auto fn) {
    return PropertyGet<T>(name, 0, [fn](T& u, std::vector<Variant>&) { return fn(u); });
  };
  static const MemberTable table = VelmoCliMembers(
      "IUser", "TUser",
      {
          Method<T>("StartUp", 0,
                    [text](T& u, std::vector<Variant>& args) {
                      // The error (argument 5) is in/out: the caller's text is passed in and
                      // StartUp's final value is written back.
                      std::string error = text(args, 5);
                      bool ok = u.StartUp(text(args, 0), text(args, 1), text(args, 2),
                                          Argument(args, 3).Deref().ToBool(), Argument(args, 4).Deref(), error);
                      Argument(args, 5).DerefMutable() = Variant(error);
                      return Variant(ok);
                    }),
          Method<T>("LogCompany", 0,
                    [text](T& u, std::vector<Variant>& args) {
                      // Argument 1 carries the error in and out; the return value is the session
                      // object or an empty variant.
                      std::string error = text(args, 1);
                      Variant session = SessionValue(u.LogCompany(text(args, 0), error));
                      Argument(args, 1).DerefMutable() = Variant(error);
                      return session;
                    }),
          Method<T>("CompanyInterfaceof", 0,
                    [text](T& u, std::vector<Variant>& args) {
                      return SessionValue(u.CompanyInterfaceof(text(args, 0)));
                    }),
          Method<T>("GetCompanyInfo", 0,
                    [text](T& u, std::vector<Variant>& args) { return u.GetCompanyInfo(text(args, 0)); }),
          Method<T>("LogOffCompany", 0,
                    [](T& u, std::vector<Variant>& args) {
                      // LogOffCompany clears the caller's own variable through the mutable
                      // reference.
                      u.LogOffCompany(Argument(args, 0).DerefMutable());
                      return Variant();
                    }),
          Method<T>("ChangePassword", 0,
                    [text](T& u, std::vector<Variant>& args) {
                      return Variant(u.ChangePassword(text(args, 0), text(args, 1)));
                    }),
          Method<T>("ValidatePassword", 0,
                    [text](T& u, std::vector<Variant>& args) { return Variant(u.ValidatePassword(text(args, 0))); }),
          Method<T>("LogAdministrator", 0,
                    [text](T& u, std::vector<Variant>& args) {
                      // The error travels in and out through argument 0, the only argument.
                      std::string error = text(args, 0);
                      Variant session = SessionValue(u.LogAdministrator(error));
                      Argument(args, 0).DerefMutable() = Variant(error);
                      return session;
                    }),
          Method<T>("LogOffAdministrator", 0,
                    [](T& u, std::vector<Variant>& args) {
                      u.LogOffAdministrator(Argument(args, 0).DerefMutable());
                      return Variant();
                    }),
          Method<T>("ReConnect", 0, [](T& u, std::vector<Variant>&) { return Variant(u.ReConnect()); }),
          Method<T>("DropInterface", 0,
                    [](T& u, std::vector<Variant>&) {
                      u.DropInterface();
                      return Variant();
                    }),
          get("Name", [](T& u) { return Variant(u.Name()); }),
          get("UserID", [](T& u) { return Variant(u.UserID()); }),
          get("CompaniesList", [](T& u) { return u.CompaniesList(); }),
          get("FullName", [](T& u) { return Variant(u.FullName()); }),
          get("IsVelmoUser", [](T& u) { return Variant(u.IsVelmoUser()); }),
          get("LoggedCompanies", [](T& u) { return u.LoggedCompanies(); }),
          get("RefCount", [](T& u) { return Variant(u.RefCount()); }),
          get("Companies_RS", [](T& u) { return u.Companies_RS(); }),
          get("KeyInfo", [](T& u) { return u.KeyInfo() ? Variant::Dispatch(u.KeyInfo()) : Variant(); }),
          get("SessionID", [](T& u) { return Variant(u.SessionID()); }),
          get("LogOnID", [](T& u) { return Variant(u.LogOnID()); }),
          get("QueryType", [](T& u) { return Variant(u.QueryType()); }),
          get("Domain", [](T& u) { return Variant(u.Domain()); }),
          get("ServerUserName", [](T& u) { return Variant(u.ServerUserName()); }),
          // No copy of the password leaves, scrambled or not.
          get("Password", [](T&) { return Variant(std::string()); }),
      });
  return table;
}

}  // namespace orvex
