// The lookup client manager, "LookUpClientManager.VelmoLookUpClientManager":
// the component a lookup server registers its consumer with and asks for
// the lookup's data and whether it changed. It is a class of its own, created
// by ProgID, so that an installation can put another manager in its place.
//
// One object serves one consumer (one lookup of one key, company and user).
// It fetches the lookup from the application server's generic lookup
// component ("GetLookUp") over a connection of its own, made from the key's
// LookUp settings of the client record, and keeps the data in the key's
// working folder as <WorkingDir>/<company>/lk<LCN>tmp.lkp (an ADTG
// tablegram). It fetches anew when that file is missing or unreadable, or
// when the lookup was marked changed (CambioLCN) in this process since it was
// last fetched.
//
// Changes are counted per key, company and logical component name within the
// process; each consumer remembers the count it last saw, so
// CambioDesdeUltimaPregunta answers each consumer on its own.
//
// Members (late-bound, every argument by reference):
//   RegistrarConsumidorLookUp(descriptor, LCN, filter, action filter, user,
//                             company, key, out error) -> Boolean
//   DesregistrarConsumidorLookUp
//   ObtenerLookUp -> the data (a recordset)
//   CambioLCN(key, company, LCN)
//   CambioDesdeUltimaPregunta -> Boolean
//
// Errors: a refused registration answers False with the reason in the error
// argument; the other members raise (a COM error of the call).
//
// Thread rule: the program's main loop; the change counts are guarded, so
// objects of other threads may share them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

class TSysClient;

inline constexpr const char* kLookUpClientManagerProgId =
    "LookUpClientManager.VelmoLookUpClientManager";
inline constexpr const char* kLookUpClientManagerClsid = "{257078C4-A511-4955-96F3-362320A06DD0}";
// The application server's generic lookup component.
inline constexpr const char* kGenericLookupClassGuid = "{384B8FC0-7666-4858-927F-552D2CCE74BA}";
inline constexpr const char* kGenericLookupProgId = "Velmo_LookUpServer.VelmoLookUp";

// The local lookup file of `lcn` for `company` below `working_dir`:
// <working_dir>/<company levels>/lk<lcn>tmp.lkp. The company is split at "\"
// into folder levels and the file name is one level, each made safe by the
// application environment's rule. Throws std::runtime_error when a level is
// refused, so no text leaves the working folder.
std::filesystem::path LookupFilePath(const std::string& working_dir, const std::string& company,
                                     const std::string& lcn);

class TLookUpClientManager : public AutomationObject {
 public:
  TLookUpClientManager();
  ~TLookUpClientManager() override;
  std::string ClassName() const override { return "TLookUpClientManager"; }

  // Registers (or registers again, replacing) this consumer. False with
  // `error` set when the key or the name is missing or the key's client
  // record cannot be read.
  bool RegistrarConsumidorLookUp(const std::string& descriptor, const std::string& lcn, bool filter,
                                 int32_t action_filter, const std::string& user,
                                 const std::string& company, const std::string& key,
                                 std::string& error);
  void DesregistrarConsumidorLookUp();
  // The registered lookup's data, a recordset of its own for every call.
  Variant ObtenerLookUp();
  // Marks the lookup of `key`, `company` and `lcn` changed for every consumer
  // of this process; its local file is fetched anew on the next request.
  void CambioLCN(const std::string& key, const std::string& company, const std::string& lcn);
  // Whether the registered lookup changed since this consumer last asked (or
  // registered).
  bool CambioDesdeUltimaPregunta();

 protected:
  const MemberTable& Members() const override;

 private:
  struct Registration;
  const Registration& Registered() const;

  std::unique_ptr<Registration> registration_;
  uint64_t seen_changes_ = 0;
};

// The manager's class, for the process's class registry and the registry
// entries.
ClassInfo LookUpClientManagerClassInfo();

}  // namespace orvex
