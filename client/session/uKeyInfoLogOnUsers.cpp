// The key session's users: logging them on and off, their reconnection
// after the server session came back, and the mask manager they share.
#include <chrono>
#include <thread>

#include "client/data/uAppServerCalls.h"
#include "client/data/uVelmoMessages.h"
#include "client/session/busy_guard.h"
#include "client/session/controller_messages.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uUser.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/dispatch_object.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

// LogUser makes up to 5 attempts, 3000 ms apart, and only while the server answers that it is not
// ready. At most 4 waits occur, about 12 s.
constexpr int kLogUserAttempts = 5;
constexpr int kRetryMs = 3000;
constexpr const char* kMaskManagerProgId = "Velmo_MaskCli.VelmoMaskCli";

// Null when the object is not a TUser.
std::shared_ptr<TUser> AsUser(const DispatchPtr& object) { return std::dynamic_pointer_cast<TUser>(object); }

}  // namespace

// Ids are compared trimmed and ignoring case, and the first match wins.
DispatchPtr TKeyInfoLogOn::FindUser(const std::string& logon_id) {
  const std::string name = Trim(logon_id);
  for (const auto& [id, user] : users_) {
    if (EqualsNoCase(id, name)) return user;
  }
  return nullptr;
}

// Removes only the first entry that matches.
void TKeyInfoLogOn::RemoveUser(const std::string& logon_id) {
  const std::string name = Trim(logon_id);
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (EqualsNoCase(it->first, name)) {
      users_.erase(it);
      return;
    }
  }
}

// Message 2098 of this key's message table: the server is not ready yet.
std::string TKeyInfoLogOn::NotReadyText() { return ToUpper(Trim(VelmoMessageText(hl_number_, 2098, ""))); }

// The id joins the name, the session id and N (net user) or A; for example, "ana", "s1" and net
// gives "anas1N". An existing user with that id is reused; otherwise a new TUser is started and
// added to users_.
DispatchPtr TKeyInfoLogOn::LogUser(const std::string& user_name, const std::string& session_id,
                                   const std::string& password, bool net_user, std::string& error) {
  if (Trim(user_name).empty()) return nullptr;
  // Refused here with the caller's error text rather than the guard's
  // exception, as LogUser reports every failure.
  const std::string busy = "Ya hay un inicio de sesión en curso en la llave " + hl_number_ + "; vuelva a intentarlo (KLO029)";
  // Checked before BusyGuard so the refusal comes back as error text rather than an exception.
  if (logging_user_) {
    error = busy;
    LogFile().Write(ltFail, error);
    return nullptr;
  }
  BusyGuard logging(logging_user_, busy);
  const std::string id = user_name + session_id + (net_user ? "N" : "A");
  if (DispatchPtr found = FindUser(id)) {
    // A logon that gives a password gets the logged user only with that
    // user's password; one that gives none is the same session's.
    std::shared_ptr<TUser> user = AsUser(found);
    if (!user) {
      // An entry that is not a TUser is removed, and a new logon is started in its place.
      RemoveUser(id);
      LogFile().Write(ltError, "Intentando obtener la interfaz del usuario (" + id + ")-(KLO013)");
    } else if (password.empty() || user->ValidatePassword(password)) {
      return found;
    } else {
      error = "La contraseña no corresponde al usuario " + Trim(user_name) + " ya conectado (KLO028)";
      LogFile().Write(ltFail, error);
      return nullptr;
    }
  }
  for (int attempt = 0; attempt < kLogUserAttempts; ++attempt) {
    try {
      auto user = std::make_shared<TUser>();
      if (user->StartUp(user_name, password, session_id, net_user, Variant::Dispatch(Admin()), error)) {
        // Stored trimmed, matching the trimmed lookups of FindUser and RemoveUser.
        users_.emplace_back(Trim(id), user);
        LogFile().Write(ltUserLogin, user->UserID() + " " + id + " (KLO009)");
        return user;
      }
      // A user that failed to start is released before any retry.
      user->DropInterface();
      // Only the "not ready" answer is retried; any other error ends the attempts with StartUp's
      // error text.
      if (ToUpper(Trim(error)) != NotReadyText()) break;
      // No wait follows the last attempt.
      if (attempt + 1 == kLogUserAttempts) break;
      Post(kMsgStarting);
      // When retry_sleeper_ is set, it replaces the sleep.
      if (retry_sleeper_) {
        retry_sleeper_(kRetryMs);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
      }
    } catch (const std::exception&) {
      error = "No se pudo crear el componente de Usuario: " + Trim(user_name);
      LogFile().Write(ltError, error + " (KLO010)");
      break;
    }
  }
  return nullptr;
}

// Logs the user off the company (the administrator session when CompanyID is "-1"). The user is
// removed only when this was the last outside reference. Both variants are always cleared, and
// closing the server session is tried afterwards.
void TKeyInfoLogOn::LogOffUser(Variant& user_ref, Variant& company_ref) {
  try {
    std::shared_ptr<TUser> user = user_ref.IsEmptyOrNull() ? nullptr : AsUser(user_ref.ToDispatch());
    DispatchPtr company = company_ref.IsEmptyOrNull() ? nullptr : company_ref.ToDispatch();
    if (user && company) {
      const std::string company_id = CallByName(*company, "CompanyID", DISPATCH_PROPERTYGET).ToText();
      std::vector<Variant> args{Variant::ByRef(&company_ref)};
      // The local reference is released so it does not hold the company during the logoff.
      company.reset();
      CallByName(*user, company_id == "-1" ? "LogOffAdministrator" : "LogOffCompany", DISPATCH_METHOD, args);
    }
    if (user) {
      // Only the users list and this call's copy left: the caller was the
      // last one outside.
      user_ref = Variant();
      // The caller's reference was cleared above, so a count of 2 is the users_ entry plus `user`.
      if (user.use_count() == 2) {
        RemoveUser(user->LogOnID());
        user->DropInterface();
      }
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Conexión con el Usuario interrumpida (KLO001)");
  }
  user_ref = Variant();
  company_ref = Variant();
  // Closes only if CloseSvrSession's own conditions allow it.
  CloseSvrSession();
}

bool TKeyInfoLogOn::ReconnectLogons() {
  // The loop runs over a copy, so the list may change during ReConnect.
  std::vector<std::pair<std::string, DispatchPtr>> users = users_;
  for (const auto& [id, object] : users) {
    std::shared_ptr<TUser> user = AsUser(object);
    // Stops at the first user that fails; later users are not reconnected. An empty list counts as
    // success.
    if (!user || !user->ReConnect()) return false;
  }
  return true;
}

Variant TKeyInfoLogOn::LoggedUsers() const {
  // No users gives an empty Variant rather than an empty array.
  if (users_.empty()) return Variant();
  Variant ids = Variant::Array(VT_VARIANT, {{0, static_cast<uint32_t>(users_.size())}});
  for (size_t i = 0; i < users_.size(); ++i) {
    // Element i is the i-th logon id, in logon order.
    ids.MutableArray().Set({static_cast<int32_t>(i)}, Variant(users_[i].first));
  }
  return ids;
}

void TKeyInfoLogOn::DropUsers() {
  while (!users_.empty()) {
    DispatchPtr object = users_.back().second;
    // Each entry is removed before its DropInterface, so a failure leaves it out of the list.
    users_.pop_back();
    try {
      if (std::shared_ptr<TUser> user = AsUser(object)) user->DropInterface();
    } catch (const std::exception&) {
      LogFile().Write(ltError, "Durante la destrucción de los usuarios (KLO020)");
      // The first failure stops the loop; the users not yet reached stay in the list.
      break;
    }
  }
}

// Created once. A failed creation leaves mask_manager_ null, so the next call tries again.
DispatchPtr TKeyInfoLogOn::Mask() {
  if (mask_manager_) return mask_manager_;
  try {
    DispatchPtr manager = CreateAutomationObject(kMaskManagerProgId);
    DispatchPtr dictionary = DictionaryClient();
    Variant all_masks = CallByName(*dictionary, "AllMasks_rs", DISPATCH_PROPERTYGET);
    Variant company_config = CallByName(*dictionary, "CompanyConfig_rs", DISPATCH_PROPERTYGET);
    TAppServerResult result =
        TMaskManagerCalls::Initiate(*manager, all_masks, company_config, {Variant(hl_number_)});
    // A refused Initiate goes to the catch below, so no half-initiated manager is kept.
    if (!result.Success) throw std::runtime_error(result.ErrorText);
    mask_manager_ = manager;
  } catch (const std::exception&) {
    mask_manager_.reset();
    LogFile().Write(ltError, "Creando instancia para el manejo de máscaras -(KLO016)");
  }
  return mask_manager_;
}

}  // namespace orvex
