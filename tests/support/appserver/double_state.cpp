#include "tests/support/appserver/double_state.h"

#include <openssl/rand.h>

#include <tuple>

#include "client/data/password_cipher.h"

#include <chrono>

#include "client/data/format_text.h"
#include "client/data/uVarResult.h"
#include "platform/text.h"

namespace orvex::appserver {

namespace {

std::string Login(const FixtureUser& user) {
  return ToUpper(user.domain.empty() ? user.user : user.domain + "\\" + user.user);
}

// The row of `code`, else of 1000 (codes from 1000 on) or 0; false when none.
bool FindMessage(Recordset& table, int32_t code) {
  if (table.FieldCount() == 0 || !table.FindField("ErrorCode")) return false;
  for (int32_t candidate : {code, code >= 1000 ? 1000 : 0}) {
    for (table.MoveFirst(); !table.Eof(); table.MoveNext()) {
      const Variant& v = table.Value("ErrorCode");
      if (!v.IsNull() && v.ToInt32() == candidate) return true;
    }
  }
  return false;
}

std::string Cell(const Recordset& table, const char* field) {
  std::optional<size_t> index = table.FindField(field);
  if (!index || table.Value(*index).IsNull()) return "";
  return table.Value(*index).ToText();
}

int32_t Number(const Recordset& table, const char* field) {
  std::string text = Cell(table, field);
  return text.empty() ? 0 : Variant(text).ToInt32();
}

std::string Formatted(const std::string& message, const std::vector<std::string>& params) {
  std::vector<FormatArg> args(params.begin(), params.end());
  try {
    return FormatText(message, args);
  } catch (const FormatError&) {
    return message;
  }
}

}  // namespace

void DoubleState::Record(AppServerCall call) {
  std::function<void(const AppServerCall&)> watch;
  {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    watch = observer;
  }
  if (watch) watch(call);
}

void DoubleState::RecordCreation(const std::string& name) {
  std::lock_guard lock(mutex);
  created.push_back(name);
}

void DoubleState::AddOrder(const std::string& method, CallOrder order) {
  std::lock_guard lock(mutex);
  orders[ToUpper(method)].push_back(std::move(order));
}

std::optional<CallOrder> DoubleState::TakeOrder(const std::string& method) {
  std::lock_guard lock(mutex);
  auto it = orders.find(ToUpper(method));
  if (it == orders.end() || it->second.empty()) return std::nullopt;
  CallOrder order = std::move(it->second.front());
  it->second.pop_front();
  return order;
}

bool DoubleState::Sleep(int ms) {
  std::unique_lock lock(mutex);
  return !stop_signal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void DoubleState::SetStopping(bool value) {
  {
    std::lock_guard lock(mutex);
    stopping = value;
  }
  stop_signal.notify_all();
}

bool DoubleState::PasswordMatches(const FixtureUser& user, const std::string& password) const {
  std::vector<uint8_t> salt = user.salt, digest = user.digest;
  {
    std::lock_guard lock(mutex);
    auto it = passwords.find(Login(user));
    if (it != passwords.end()) std::tie(salt, digest) = it->second;
  }
  return !digest.empty() && PasswordDigest(password, salt, kStoredDigestIterations) == digest;
}

void DoubleState::SetPassword(const FixtureUser& user, const std::string& password) {
  std::vector<uint8_t> salt(16);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  std::vector<uint8_t> digest = PasswordDigest(password, salt, kStoredDigestIterations);
  std::lock_guard lock(mutex);
  passwords[Login(user)] = {std::move(salt), std::move(digest)};
}

std::optional<std::string> DoubleState::Decode(const std::string& sent) const {
  if (sent.empty()) return std::nullopt;
  std::function<std::string(const std::string&)> decode;
  {
    std::lock_guard lock(mutex);
    decode = decoder;
  }
  if (decode) return decode(sent);
  if (fixture.private_key.empty()) return sent;
  try {
    return DecryptPassword(fixture.private_key, sent);
  } catch (const PasswordCipherError&) {
    return std::nullopt;
  }
}

void DoubleState::MarkNetworkValidated(const FixtureUser& user) {
  std::lock_guard lock(mutex);
  network_validated.insert(Login(user));
}

bool DoubleState::IsNetworkValidated(const FixtureUser& user) const {
  std::lock_guard lock(mutex);
  return network_validated.count(Login(user)) > 0;
}

std::string DoubleState::OpenSession(ClientSession session) {
  std::lock_guard lock(mutex);
  std::string descriptor = "CD-" + fixture.hl_number + "-" + std::to_string(++descriptor_count);
  sessions[descriptor] = std::move(session);
  return descriptor;
}

std::optional<ClientSession> DoubleState::FindSession(const std::string& descriptor) const {
  std::lock_guard lock(mutex);
  auto it = sessions.find(descriptor);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

bool DoubleState::CloseSession(const std::string& descriptor) {
  std::lock_guard lock(mutex);
  return sessions.erase(descriptor) > 0;
}

Variant DoubleState::MessageResult(int32_t code, const std::string& component, const std::string& method,
                                   const std::vector<std::string>& params, const std::string& field) const {
  TVarResult result;
  result.Initialize();
  result.Component = component;
  result.Method = method;
  result.ErrorCode = code;
  Recordset table = fixture.messages;
  if (FindMessage(table, code)) {
    result.Title = Cell(table, "Title");
    result.Message = Formatted(Cell(table, "Message"), params);
    result.HelpName = Cell(table, "HelpName");
    result.HelpContext = Number(table, "HelpContext");
    result.Buttons = Number(table, "Buttons");
    result.ErrorType = Number(table, "ErrorType");
    std::string event = Cell(table, "Evento");
    if (!event.empty()) result.EventType = event.substr(0, 1);
  } else {
    result.ErrorType = 16;
    result.EventType = "T";
    result.Message = "Error del servidor de aplicaciones (código " + std::to_string(code) + ")";
  }
  if (result.ErrorType == 0) result.ErrorType = 16;
  if (!field.empty()) {
    TErrorItem item;
    item.ErrorCode = code;
    item.ErrorType = result.ErrorType;
    item.FieldName = field;
    item.Message = result.Message;
    result.StackErrors.push_back(std::move(item));
  }
  return result.ToVariant();
}

}  // namespace orvex::appserver
