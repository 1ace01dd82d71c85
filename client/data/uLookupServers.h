// Lookups: named read-only data sets of the application, fetched through the
// lookup client manager ("LookUpClientManager.VelmoLookUpClientManager",
// created by ProgID on first need).
//
// TLookupServers ("VelmoCli.LookupServers", ILookupServers) is a collection of
// lookup servers, one per logical component name (kept upper-cased and
// trimmed, compared without case), in the order they were added. Its owner
// is a company session (IClientSession) or a key session's administration
// object (IAdmin).
//
// TLookupServer ("VelmoCli.LookupServer", ILookupServer) is one lookup, bound
// at StartUp to its owner's installation key, user, client descriptor and
// company. It registers its consumer with the manager on its first data call
// and stays registered until DropInterface or a change of its action filter.
//
// Errors: ELookupServers / ELookupServer for the collection's and the server's
// own refusals (not initialised, bad index); every member call turns an
// exception into the call's COM error. GetData and Refresh never raise after
// the initialisation check: they log (LKS004, LKS005) and answer False or
// nothing. Log texts end in their codes (LKS001..LKS006).
//
// An owner "answers" an interface when it has that interface's members by
// name (late binding is all objects here share).
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class ELookupServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ELookupServers : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `object` has the members of IClientSession / IAdmin by name.
bool AnswersClientSession(IDispatchObject& object);
bool AnswersAdmin(IDispatchObject& object);

class TLookupServers : public AutomationObject,
                       public std::enable_shared_from_this<TLookupServers> {
 public:
  std::string ClassName() const override { return "TLookupServers"; }

  // Stores the owner and starts with an empty list.
  void StartUp(DispatchPtr owner);
  // The server for `lcn`, made and started (with this collection and `lcn`
  // unchanged) on the first request of that name.
  DispatchPtr Add(const std::string& lcn);
  // Removes the item `index` names (see Items) and drops it.
  void Delete(const Variant& index);
  // The item at a numeric index below Count, or by name without case.
  // ELookupServers "Error en LookupServers: índice no encontrado" when there
  // is none; "Error en LookupServers.Items: Tipo de datos del índice
  // incorrecto" for an index neither number nor text.
  DispatchPtr Items(const Variant& index) const;
  // Refreshes the first item only, when there is one.
  void Refresh();
  // Removes and drops every item, first to last, and releases the owner.
  void DropInterface();
  DispatchPtr Owner() const { return owner_; }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }

 protected:
  const MemberTable& Members() const override;

 private:
  void CheckInitialised() const;
  size_t PositionOf(const Variant& index) const;

  bool initialised_ = false;
  DispatchPtr owner_;
  std::vector<std::pair<std::string, DispatchPtr>> items_;
};

class TLookupServer : public AutomationObject {
 public:
  TLookupServer();
  ~TLookupServer() override;
  std::string ClassName() const override { return "TLookupServer"; }

  // Binds the server to `lcn` and to what the collection's owner says of its
  // key, user, descriptor and company. Initialised only when an installation
  // key was found. ELookupServer "LookupServer ya inicializado" on a second
  // start; other errors are logged (LKS006) and raised.
  void StartUp(const DispatchPtr& collection, const std::string& lcn);
  // Registers when needed and asks the manager for the data; True when
  // `data` is not empty. Raises only "LookupServer no inicializado".
  bool GetData(Variant& data);
  // Registers when needed and tells the manager the data changed.
  void Refresh();
  // Registers when needed; False also when the manager cannot answer.
  bool HasChangedSinceLastCall();
  // Unregisters and releases the manager, the owner's objects and the
  // collection.
  void DropInterface();
  const std::string& LogicalComponentName() const { return lcn_; }
  bool Filter() const { return filter_; }
  int32_t ActionFilter() const { return action_filter_; }
  // A new value asks the company session (when there is one) whether the
  // action is allowed, sets the filter when it is not, and unregisters so
  // that the next call registers with the new values.
  void SetActionFilter(int32_t value);

  // Read by tests and the collection.
  bool Initialised() const { return initialised_; }
  bool Registered() const { return registered_; }
  const std::string& HLNumber() const { return hl_number_; }
  const std::string& Company() const { return company_; }

 protected:
  const MemberTable& Members() const override;

 private:
  void CheckInitialised() const;
  void BindToOwner(IDispatchObject& owner);
  IDispatchObject& Manager();
  void Register();
  void Unregister();

  std::string lcn_;
  // The collection is held weakly: it holds this server, and the server
  // needs it only while starting.
  std::weak_ptr<IDispatchObject> collection_;
  DispatchPtr session_;
  DispatchPtr admin_;
  std::string hl_number_;
  std::string user_name_;
  std::string client_descriptor_;
  std::string company_ = "0";
  bool filter_ = false;
  int32_t action_filter_ = 0;
  DispatchPtr manager_;
  bool manager_tried_ = false;
  bool registered_ = false;
  int32_t registration_count_ = 0;
  bool initialised_ = false;
};

}  // namespace orvex
