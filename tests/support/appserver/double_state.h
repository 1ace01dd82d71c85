// What every connection of the application-server double shares: the
// fixture, the open client sessions, the changed passwords, the call record
// and the orders to fail, delay or drop calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/data/variant.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/appserver/fixture.h"

namespace orvex::appserver {

// Codes of the fixture's message table that the double answers with.
constexpr int32_t kMsgInvalidUser = 2001;
constexpr int32_t kMsgNoCompanyAccess = 2002;
constexpr int32_t kMsgNoAdministrator = 2003;
constexpr int32_t kMsgUnknownSession = 2004;
constexpr int32_t kMsgWrongKey = 2005;
constexpr int32_t kMsgWrongOldPassword = 2006;
constexpr int32_t kMsgUnknownComponent = 2007;

struct ClientSession {
  std::string user;        // the fixture's "DOMINIO\USUARIO" (or "USUARIO")
  std::string company_id;  // "-1" for an administrator session
};

struct CallOrder {
  enum class Kind { kResult, kError, kDelay, kDrop };
  Kind kind = Kind::kResult;
  Variant result;
  std::string text;
  int delay_ms = 0;
};

struct DoubleState {
  explicit DoubleState(AppServerFixture f) : fixture(std::move(f)) {}

  void Record(AppServerCall call);
  void RecordCreation(const std::string& name);
  void AddOrder(const std::string& method, CallOrder order);
  // The oldest order for `method`, removed from the queue.
  std::optional<CallOrder> TakeOrder(const std::string& method);
  // Waits `ms`; false when Stop() came first.
  bool Sleep(int ms);
  void SetStopping(bool stopping);

  // Whether `password` is the user's password as it stands now (checked
  // against the salted digest; ChangePassword replaces it).
  bool PasswordMatches(const FixtureUser& user, const std::string& password) const;
  void SetPassword(const FixtureUser& user, const std::string& password);
  // The password in the text a client sent: the test's decoder when set,
  // else decrypted with the fixture's private key (or the text itself when
  // the fixture has none). Nothing for an empty text (no password) or one
  // that does not decrypt.
  std::optional<std::string> Decode(const std::string& sent) const;
  // A network user validated as such logs on to companies without a
  // password, as the domain already vouched for them.
  void MarkNetworkValidated(const FixtureUser& user);
  bool IsNetworkValidated(const FixtureUser& user) const;

  // A new client descriptor for `session`.
  std::string OpenSession(ClientSession session);
  std::optional<ClientSession> FindSession(const std::string& descriptor) const;
  bool CloseSession(const std::string& descriptor);

  // The result variant of message `code` (falling back on the rows 1000 or
  // 0 of the table) with one detailed error naming `field` when given.
  Variant MessageResult(int32_t code, const std::string& component, const std::string& method,
                        const std::vector<std::string>& params, const std::string& field = "") const;

  const AppServerFixture fixture;
  mutable std::mutex mutex;
  std::map<std::string, ClientSession> sessions;
  // Changed passwords: salt and digest, by upper-case login.
  std::map<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> passwords;
  std::set<std::string> network_validated;       // upper-case logins
  std::vector<AppServerCall> calls;
  std::vector<std::string> created;
  std::map<std::string, std::deque<CallOrder>> orders;  // by upper-case method
  std::function<std::string(const std::string&)> decoder;
  std::function<void(const AppServerCall&)> observer;
  int descriptor_count = 0;
  bool stopping = false;
  std::condition_variable stop_signal;
};

}  // namespace orvex::appserver
