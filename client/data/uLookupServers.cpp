/*
 * Implements a late-bound collection of lookup servers keyed by logical component name, and the
 * single lookup server that registers a consumer with the lookup client manager and fetches data
 * through it. The collection creates each server in Add and passes itself in; during StartUp the
 * server reads the collection's Owner once to pick up the key, user, descriptor and company, and
 * after that talks only to the manager. A server must be started before GetData, Refresh,
 * HasChangedSinceLastCall or SetActionFilter. The first three register on demand, while
 * DropInterface or an action-filter change unregisters so that the next call registers again. Both
 * classes expose their methods to automation callers through static member tables that forward to
 * the C++ methods.
 */
#include "client/data/uLookupServers.h"

#include <initializer_list>

#include "client/data/uLookUpClientManager.h"
#include "client/data/velmocli_library.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

constexpr const char* kIndexNotFound = "Error en LookupServers: índice no encontrado";
constexpr const char* kIndexTypeWrong =
    "Error en LookupServers.Items: Tipo de datos del índice incorrecto";
constexpr const char* kServersNotInitialised = "LookupServers no inicializado";
constexpr const char* kServerNotInitialised = "LookupServer no inicializado";
constexpr const char* kManagerNotCreated = "No fue posible crear la clase VelmoLookUpClientManager";

using Args = std::vector<Variant>;

// Dereferences a by-reference variant first. Empty or null counts as false instead of being
// converted, so a manager that answers nothing reads as failure.
bool BoolOf(const Variant& value) {
  const Variant& v = value.Deref();
  return !v.IsEmptyOrNull() && v.ToBool();
}

// Property reads and method calls are resolved by member name at run time, so a misspelt member is
// found only when the call runs.
Variant Get(IDispatchObject& object, const char* property) {
  return CallByName(object, property, DISPATCH_PROPERTYGET);
}

Variant Call(IDispatchObject& object, const char* method, Args args = {}) {
  return CallByName(object, method, DISPATCH_METHOD, std::move(args));
}

// True only when every name resolves to a non-negative dispatch id; the first unknown name stops
// the check. An empty list answers true.
bool HasMembers(IDispatchObject& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (object.GetIDOfName(name) < 0) return false;
  }
  return true;
}

// The stored item key is trimmed and then upper-cased, so " cliente " becomes "CLIENTE". Searches
// of items_ still compare without case.
std::string ItemName(const std::string& lcn) { return ToUpper(Trim(lcn)); }

}  // namespace

// A company session is recognised by shape alone: all four members must be present. StartUp tests
// this before AnswersAdmin, so an owner that has both sets of members is treated as a session.
bool AnswersClientSession(IDispatchObject& object) {
  return HasMembers(object, {"ClientDescriptor", "CompanyID", "UserConnector", "ValidateAction"});
}

bool AnswersAdmin(IDispatchObject& object) {
  return HasMembers(object, {"HLNumber", "WorkingDir", "StateOfHL"});
}

// ---------------------------------------------------------------- collection

void TLookupServers::CheckInitialised() const {
  if (!initialised_) throw ELookupServers(kServersNotInitialised);
}

// Items are cleared without DropInterface being called on them, and the collection counts as
// initialised whatever owner is given, including null.
void TLookupServers::StartUp(DispatchPtr owner) {
  owner_ = std::move(owner);
  items_.clear();
  initialised_ = true;
}

// An existing item whose name matches without case is returned, so adding "abc" and then "ABC"
// yields one item. A new server gets the caller's raw lcn rather than the upper-cased key. It is
// appended only after its StartUp returns, even when that start left it uninitialised.
// shared_from_this requires this collection to be held by a shared_ptr.
DispatchPtr TLookupServers::Add(const std::string& lcn) {
  CheckInitialised();
  const std::string name = ItemName(lcn);
  for (const auto& [item_name, item] : items_) {
    if (EqualsNoCase(item_name, name)) return item;
  }
  auto server = std::make_shared<TLookupServer>();
  server->StartUp(shared_from_this(), lcn);
  items_.emplace_back(name, server);
  return server;
}

// Numbers are zero-based positions checked against the current size: with two items, 2 or -1 raise
// "índice no encontrado". Text is normalised as in Add and searched in order. Any other variant
// type raises the type error.
size_t TLookupServers::PositionOf(const Variant& index) const {
  CheckInitialised();
  const Variant& value = index.Deref();
  if (IsNumberType(value.vt())) {
    const int64_t position = value.ToInt64();
    if (position < 0 || position >= static_cast<int64_t>(items_.size()))
      throw ELookupServers(kIndexNotFound);
    return static_cast<size_t>(position);
  }
  if (value.vt() != VT_BSTR) throw ELookupServers(kIndexTypeWrong);
  const std::string name = ItemName(value.ToText());
  for (size_t i = 0; i < items_.size(); ++i) {
    if (EqualsNoCase(items_[i].first, name)) return i;
  }
  throw ELookupServers(kIndexNotFound);
}

// PositionOf performs the initialised check and either returns an in-range position or throws, so
// the subscript is always valid.
DispatchPtr TLookupServers::Items(const Variant& index) const {
  return items_[PositionOf(index)].second;
}

// The item leaves the list before its DropInterface runs, so if that call throws, the item is
// already gone. The local pointer keeps it alive across the erase.
void TLookupServers::Delete(const Variant& index) {
  const size_t position = PositionOf(index);
  DispatchPtr item = items_[position].second;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
  Call(*item, "DropInterface");
}

// Only the first item is refreshed; an empty collection does nothing beyond the initialised check.
void TLookupServers::Refresh() {
  CheckInitialised();
  if (!items_.empty()) Call(*items_.front().second, "Refresh");
}

// Each item leaves the list before its DropInterface runs. If one of those calls throws, the
// remaining items stay, and owner_ and initialised_ keep their values.
void TLookupServers::DropInterface() {
  while (!items_.empty()) {
    DispatchPtr item = items_.front().second;
    items_.erase(items_.begin());
    Call(*item, "DropInterface");
  }
  owner_.reset();
  // The list is gone: the collection must be started again before use.
  initialised_ = false;
}

// The table is built once, on first use, and shared by every instance. Each entry forwards to the
// C++ method and wraps the result in a variant; "Add" and "Items" hand back the server as a
// dispatch variant.
const MemberTable& TLookupServers::Members() const {
  using T = TLookupServers;
  static const MemberTable table = VelmoCliMembers(
      "ILookupServers", "TLookupServers",
      {
          Method<T>("StartUp", 0,
                    [](T& c, Args& args) {
                      c.StartUp(DispatchOf(Argument(args, 0)));
                      return Variant();
                    }),
          Method<T>(
              "Add", 0,
              [](T& c, Args& args) { return Variant::Dispatch(c.Add(TextOf(Argument(args, 0)))); }),
          Method<T>("Delete", 0,
                    [](T& c, Args& args) {
                      c.Delete(Argument(args, 0));
                      return Variant();
                    }),
          Method<T>("Items", 0,
                    [](T& c, Args& args) { return Variant::Dispatch(c.Items(Argument(args, 0))); }),
          Method<T>("Refresh", 0,
                    [](T& c, Args&) {
                      c.Refresh();
                      return Variant();
                    }),
          Method<T>("DropInterface", 0,
                    [](T& c, Args&) {
                      c.DropInterface();
                      return Variant();
                    }),
          PropertyGet<T>("Owner", 0, [](T& c, Args&) { return Variant::Dispatch(c.Owner()); }),
          PropertyGet<T>("Count", 0, [](T& c, Args&) { return Variant(c.Count()); }),
      });
  return table;
}

// ---------------------------------------------------------------- one lookup

TLookupServer::TLookupServer() = default;
TLookupServer::~TLookupServer() = default;

void TLookupServer::CheckInitialised() const {
  if (!initialised_) throw ELookupServer(kServerNotInitialised);
}

// Only a start that succeeded is refused. A start that found no key leaves initialised_ false, so
// StartUp may be called again.
void TLookupServer::StartUp(const DispatchPtr& collection, const std::string& lcn) {
  if (initialised_) throw ELookupServer("LookupServer ya inicializado");
  try {
    // Every bound value is reset before binding, so a repeated start after an unsuccessful one
    // begins from defaults.
    registration_count_ = 0;
    registered_ = false;
    filter_ = false;
    action_filter_ = 0;
    hl_number_.clear();
    company_ = std::string(1, '0');  // "0": no company
    user_name_.clear();
    client_descriptor_.clear();
    lcn_ = lcn;
    collection_ = collection;
    // collection_ holds the collection only weakly; the owner is read through the strong
    // parameter. A null collection gives a null owner, neither branch below runs, and the server
    // stays uninitialised.
    DispatchPtr owner = collection ? DispatchOf(Get(*collection, "Owner")) : nullptr;
    // The session test comes first. For an admin owner only the key number is read: user and
    // descriptor stay empty and company stays "0".
    if (owner && AnswersClientSession(*owner)) {
      session_ = owner;
      BindToOwner(*owner);
    } else if (owner && AnswersAdmin(*owner)) {
      admin_ = owner;
      hl_number_ = TextOf(Get(*owner, "HLNumber"));
    }
    // Initialisation depends only on a non-empty key number. For example, a session whose user has
    // no KeyInfo leaves hl_number_ empty and the server unusable, without any exception.
    initialised_ = !hl_number_.empty();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             "En la inicialización del servidor del lookup cliente - (LKS006)", e);
    throw;
  }
}

// A company session: the key through its user's key session; the company
// only for lookups of the company's database.
void TLookupServer::BindToOwner(IDispatchObject& session) {
  // Each step is a late-bound property read. When the session has no user, key_info is null as
  // well and nothing is bound.
  DispatchPtr user = DispatchOf(Get(session, "UserConnector"));
  DispatchPtr key_info = user ? DispatchOf(Get(*user, "KeyInfo")) : nullptr;
  if (!key_info) return;  // a user without a key: the server stays uninitialised
  hl_number_ = TextOf(Get(*key_info, "HLNumber"));
  user_name_ = TextOf(Get(*user, "Name"));
  client_descriptor_ = TextOf(Get(session, "ClientDescriptor"));
  DispatchPtr dictionary = DispatchOf(Get(*key_info, "DictionaryClient"));
  // The comparison is exact and case-sensitive: a missing dictionary, or any answer other than
  // "E", leaves company_ at "0".
  if (dictionary && TextOf(Call(*dictionary, "DBTypeOfLogicalCName", {Variant(lcn_)})) == "E") {
    company_ = TextOf(Get(session, "CompanyID"));
  }
}

// The manager is created lazily and cached. A creation failure is logged (LKS001) and then raised
// as ELookupServer; because manager_ stays null, the next call tries to create it again.
IDispatchObject& TLookupServer::Manager() {
  if (!manager_) {
    try {
      manager_ = CreateAutomationObject(kLookUpClientManagerProgId);
    } catch (const std::exception& e) {
      LogFile().WriteException(ltError, std::string(kManagerNotCreated) + " - (LKS001)", e);
    }
  }
  if (!manager_) throw ELookupServer(kManagerNotCreated);
  return *manager_;
}

// registration_count_ rises on every call, whether or not the consumer is already registered; the
// manager is contacted only when it is not. Every argument is passed by reference, and the
// manager's error text comes back through the last one.
void TLookupServer::Register() {
  ++registration_count_;
  if (registered_) return;
  try {
    Variant descriptor(client_descriptor_), lcn(lcn_), filter(filter_), action(action_filter_),
        user(user_name_), company(company_), key(hl_number_), error{std::string()};
    Variant result = Call(Manager(), "RegistrarConsumidorLookUp",
                          {Variant::ByRef(&descriptor), Variant::ByRef(&lcn),
                           Variant::ByRef(&filter), Variant::ByRef(&action), Variant::ByRef(&user),
                           Variant::ByRef(&company), Variant::ByRef(&key), Variant::ByRef(&error)});
    const std::string message = TextOf(error);
    // The consumer counts as registered when the result is true or the error text is empty, so a
    // false result with no message still registers. Failures are logged (LKS002) and rethrown.
    registered_ = BoolOf(result) || message.empty();
    if (!registered_) throw ELookupServer(message);
  } catch (const std::exception& e) {
    LogFile().WriteException(
        ltError,
        "En registando Lookup - Si la conexión es socket, verificar que el componente esté "
        "correctamente registrado - (LKS002)",
        e);
    throw;
  }
}

// The count falls on every call. The manager is told only when the consumer was registered, the
// count was exactly 1 before the decrement, and a manager exists. Errors from that call are logged
// (LKS003) and swallowed.
void TLookupServer::Unregister() {
  const int32_t before = registration_count_--;
  if (!registered_) return;
  registered_ = false;
  if (before != 1 || !manager_) return;
  try {
    Call(*manager_, "DesregistrarConsumidorLookUp");
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "En desrigistrando Lookup - (LKS003)", e);
  }
}

// data is cleared before the initialised check, so the caller sees an empty variant even when the
// check throws. Registration or manager failures are logged with key, company and lcn (LKS004) and
// answer false.
bool TLookupServer::GetData(Variant& data) {
  data = Variant();
  CheckInitialised();
  try {
    Register();
    data = Call(Manager(), "ObtenerLookUp");
    return !data.IsEmpty();
  } catch (const std::exception& e) {
    LogFile().WriteException(
        ltError,
        " No fue posible registrar el consumidor de LookUps -  Llave: " + hl_number_ +
            " - CompanyID: " + company_ + " - LCN: " + lcn_ + "- (LKS004)",
        e);
    return false;
  }
}

// Registers first, then passes key, company and lcn by reference. Failures, including registration
// ones, are logged (LKS005) and not raised.
void TLookupServer::Refresh() {
  CheckInitialised();
  try {
    Register();
    Variant key(hl_number_), company(company_), lcn(lcn_);
    Call(Manager(), "CambioLCN",
         {Variant::ByRef(&key), Variant::ByRef(&company), Variant::ByRef(&lcn)});
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             " No fue posible refrescar el LookUp -  Llave: " + hl_number_ +
                                 " - CompanyID: " + company_ + " - LCN: " + lcn_ + " - (LKS005)",
                             e);
  }
}

// Register runs outside the try, so a registration failure reaches the caller. Only a failure of
// the manager's own answer becomes false.
bool TLookupServer::HasChangedSinceLastCall() {
  CheckInitialised();
  Register();
  try {
    return BoolOf(Call(Manager(), "CambioDesdeUltimaPregunta"));
  } catch (const std::exception&) {
    return false;
  }
}

void TLookupServer::DropInterface() {
  // Whatever the count says, a registered consumer goes.
  registration_count_ = 1;
  Unregister();
  // The manager is released only after Unregister, because Unregister needs manager_ to send the
  // deregistration.
  manager_.reset();
  session_.reset();
  admin_.reset();
  collection_.reset();
}

// An unchanged value returns before the initialised check, so setting the current value never
// throws. The filter is recomputed only when there is a session; a server owned by an admin object
// keeps its previous filter.
void TLookupServer::SetActionFilter(int32_t value) {
  if (value == action_filter_) return;
  CheckInitialised();
  action_filter_ = value;
  if (session_) filter_ = !BoolOf(Call(*session_, "ValidateAction", {Variant(value)}));
  Unregister();
}

// GetData writes its data into the caller's first argument by reference and answers whether that
// data is non-empty. ActionFilter has both a getter and a setter entry under the same name.
const MemberTable& TLookupServer::Members() const {
  using T = TLookupServer;
  static const MemberTable table = VelmoCliMembers(
      "ILookupServer", "TLookupServer",
      {
          Method<T>("StartUp", 0,
                    [](T& s, Args& args) {
                      s.StartUp(DispatchOf(Argument(args, 0)), TextOf(Argument(args, 1)));
                      return Variant();
                    }),
          Method<T>("GetData", 0,
                    [](T& s, Args& args) {
                      Variant data;
                      bool found = s.GetData(data);
                      Argument(args, 0).DerefMutable() = data;
                      return Variant(found);
                    }),
          Method<T>("Refresh", 0,
                    [](T& s, Args&) {
                      s.Refresh();
                      return Variant();
                    }),
          Method<T>("DropInterface", 0,
                    [](T& s, Args&) {
                      s.DropInterface();
                      return Variant();
                    }),
          Method<T>("HasChangedSinceLastCall", 0,
                    [](T& s, Args&) { return Variant(s.HasChangedSinceLastCall()); }),
          PropertyGet<T>("LogicalComponentName", 0,
                         [](T& s, Args&) { return Variant(s.LogicalComponentName()); }),
          PropertyGet<T>("Filter", 0, [](T& s, Args&) { return Variant(s.Filter()); }),
          PropertyGet<T>("ActionFilter", 0, [](T& s, Args&) { return Variant(s.ActionFilter()); }),
          PropertyPut<T>("ActionFilter", 0,
                         [](T& s, Args& args) {
                           s.SetActionFilter(Argument(args, 0).Deref().ToInt32());
                           return Variant();
                         }),
      });
  return table;
}

}  // namespace orvex
