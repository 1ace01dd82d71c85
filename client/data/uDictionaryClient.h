// The dictionary client ("VelmoCli.DictionaryClient", IDictionaryClient): the
// application's data dictionary as VelmoCli and the module programs see it.
// Each dictionary lookup ("DICTIONARY_...") is cached as one recordset,
// fetched through a lookup collection owned by the key session's
// administration object and fetched again only when its lookup reports a
// change. Callers receive independent copies (an ADTG round trip in memory),
// so nothing they do moves or filters the cache.
//
// It answers which server class serves a logical component in a mode
// (ClassGUIDFromLogicalCName), the ProgID of a class, and the database of a
// lookup (DBTypeOfLogicalCName). Names from callers enter find and filter
// criteria as quoted texts with their quotes doubled, so a name is always
// compared literally.
//
// Errors: a failed lookup is logged "Obteniendo el LCN: <name> - (DIC001)"
// and raised; emptying the cache never raises (DIC014). The deprecated
// members raise their "Deprecated method" texts. Every member call turns an
// exception into the call's COM error.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class Recordset;
class TLookupServers;

// CompModeEnum.
enum CompModeEnum : int32_t { cmRead = 0, cmWrite = 1, cmLookUp = 2, cmProcess = 3 };

// The logical component names of the dictionary lookups.
inline constexpr const char* kFilesListLcn = "DICTIONARY_GETFILESLIST";
inline constexpr const char* kUpdateSourcesLcn = "DICTIONARY_GETUPDATESOURCES";

class TDictionaryClient : public AutomationObject {
 public:
  // One cache slot per dictionary lookup.
  enum Slot : size_t {
    kFiles,
    kAdditionalFields,
    kPhysicalObjects,
    kLogicalObjects,
    kProcessMetaInfo,
    kAllMasks,
    kCompanyConfig,
    kKeyFields,
    kUpdateSources,
    kSlotCount
  };
  // The logical component name of `slot`.
  static const char* SlotLcn(Slot slot);

  TDictionaryClient();
  ~TDictionaryClient() override;
  std::string ClassName() const override { return "TDictionaryClient"; }

  // Binds to the key session's administration object `key_info` (it must
  // answer HLNumber and WorkingDir by name), deletes the file list's local
  // lookup file of company "0" (so the file list is fetched anew), empties
  // the cache and fills the file-list and update-sources slots.
  void StartUp(const DispatchPtr& key_info);
  // Empties every slot; logs DIC014 instead of raising.
  void RefreshSystemInfo();
  // Releases the administration object, drops the lookup collection and
  // empties the cache.
  void DropInterface();

  // The class GUID ("{...}") that serves `lcn` in `mode`; empty when none.
  std::string ClassGUIDFromLogicalCName(const std::string& lcn, int32_t mode);
  // The ProgID of `class_guid`; empty when unknown.
  std::string ProgIDFromClassGUID(const std::string& class_guid);
  // "E" (the company's database) unless the dictionary says otherwise.
  std::string DBTypeOfLogicalCName(const std::string& lcn);

  // A copy of `slot` after refreshing it; empty when the slot is empty.
  Variant CopyOf(Slot slot);
  // The key fields of `data_master` (the rows whose DATASET is that name).
  Variant KeyFields(const std::string& data_master);
  // The lookup collection, made and started on first request.
  DispatchPtr LookupServers();

  // The cached recordset of `slot` as it stands (no refresh), for tests.
  std::shared_ptr<Recordset> Cached(Slot slot) const { return slots_[slot]; }

 protected:
  const MemberTable& Members() const override;

 private:
  TLookupServers& Lookups();
  void Refresh(Slot slot);
  void EmptyCache();
  // Moves `slot`'s cache to the first row that `criterion` matches.
  Recordset* FindRow(Slot slot, const std::string& criterion);

  DispatchPtr admin_;
  std::string working_dir_;
  std::shared_ptr<TLookupServers> lookups_;
  std::array<std::shared_ptr<Recordset>, kSlotCount> slots_;
};

}  // namespace orvex
