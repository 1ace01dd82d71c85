/*
 * Keeps one cached recordset per dictionary lookup (a slot) and exposes them and lookups over them
 * to automation callers. StartUp stores the administration key, deletes the local files-list file,
 * empties the cache and loads the files and update-sources slots. The key is passed to a
 * TLookupServers made on first use. Refresh fetches a slot through that lookup's GetData when the
 * slot is empty or the lookup reports a change. Callers receive copies through a tablegram, never
 * the cached recordset, and name lookups go from the logical-objects slot to the physical-objects
 * slot.
 */
#include "client/data/uDictionaryClient.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "client/data/uLookUpClientManager.h"
#include "client/data/uLookupServers.h"
#include "client/data/velmocli_library.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_filter.h"
#include "platform/data/recordset_persist.h"
#include "platform/text.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<Variant>;

// Indexed by Slot, so the order must follow the Slot values; SlotLcn reads it directly, so a slot
// must be below kSlotCount.
constexpr const char* kSlotLcns[TDictionaryClient::kSlotCount] = {
    "DICTIONARY_GETFILESLIST",
    "DICTIONARY_GETMETAINFO_GETADDITIONALFIELDS",
    "DICTIONARY_GETBUSINESSOBJECTS_FISICAL",
    "DICTIONARY_GETBUSINESSOBJECTS_LOGICAL",
    "DICTIONARY_GETPROCESSMATAINFO",
    "DICTIONARY_GETMETAINFO_GETALLMASKS",
    "DICTIONARY_GETMETAINFO_GETCOMPANYCONFIG",
    "DICTIONARY_GETKEYFIELDS",
    "DICTIONARY_GETUPDATESOURCES",
};

// The company of the dictionary's lookups (they are not a company's).
constexpr const char* kNoCompany = "0";

// A recordset handed over as a dispatch (by value or by reference);
// anything else is no data.
std::shared_ptr<Recordset> AsRecordset(const Variant& value) {
  // Deref unwraps a by-reference argument; the cast gives null for a dispatch that is not a
  // Recordset, which then counts as no data.
  const Variant& v = value.Deref();
  if (v.vt() != VT_DISPATCH && v.vt() != VT_UNKNOWN) return nullptr;
  return std::dynamic_pointer_cast<Recordset>(v.ToDispatch());
}

// A copy through a tablegram in memory, as the caller would open a saved
// recordset: what the source shows, nothing of its cursor or filter.
Variant CopyThroughAdtg(const Recordset& source) {
  // The round trip detaches the copy, so a caller's filter, cursor or edits never reach the cached
  // recordset.
  Recordset copy = OpenRecordset(SaveRecordset(source, RecordsetFormat::kAdtg));
  return Variant::Dispatch(std::make_shared<Recordset>(std::move(copy)));
}

// Null or empty reads as 0, which the business-object check below (< 1) turns into "not found".
int64_t NumberOf(const Variant& value) { return value.IsEmptyOrNull() ? 0 : value.ToInt64(); }

std::runtime_error Deprecated(const char* member) {
  return std::runtime_error(std::string("DictionaryClient.") + member +
                            " no asignado - Deprecated method");
}

}  // namespace

const char* TDictionaryClient::SlotLcn(Slot slot) { return kSlotLcns[slot]; }

TDictionaryClient::TDictionaryClient() = default;
TDictionaryClient::~TDictionaryClient() = default;

// Made once and kept; admin_ is read only at creation, so a later StartUp reaches a new one only
// after DropInterface clears lookups_.
TLookupServers& TDictionaryClient::Lookups() {
  if (!lookups_) {
    auto lookups = std::make_shared<TLookupServers>();
    lookups->StartUp(admin_);
    lookups_ = std::move(lookups);
  }
  return *lookups_;
}

// shared_from_this works because Lookups always holds the object in a shared_ptr made by
// make_shared.
DispatchPtr TDictionaryClient::LookupServers() { return Lookups().shared_from_this(); }

void TDictionaryClient::Refresh(Slot slot) {
  const char* lcn = SlotLcn(slot);
  try {
    DispatchPtr lookup = Lookups().Add(lcn);
    // No lookup for the LCN leaves the slot as it was.
    if (!lookup) return;
    // Asked even for an empty slot, so the lookup's change mark is taken.
    const Variant changed = CallByName(*lookup, "HasChangedSinceLastCall", DISPATCH_METHOD);
    // Keeps the cache only when the slot holds data and the answer is not true; a null answer
    // counts as unchanged. Example: cached slot with changed = false returns at once, while an
    // empty slot fetches whatever the answer.
    if (slots_[slot] && !(!changed.IsEmptyOrNull() && changed.ToBool())) return;
    Variant data;
    CallByName(*lookup, "GetData", DISPATCH_METHOD, {Variant::ByRef(&data)});
    // A result that is not a recordset leaves the slot empty, so the next Refresh fetches again.
    slots_[slot] = AsRecordset(data);
  } catch (const std::exception& e) {
    // The LCN is logged here because the rethrown exception does not carry it.
    LogFile().WriteException(ltError, std::string("Obteniendo el LCN: ") + lcn + " - (DIC001)", e);
    throw;
  }
}

void TDictionaryClient::EmptyCache() {
  for (std::shared_ptr<Recordset>& slot : slots_) slot.reset();
}

void TDictionaryClient::StartUp(const DispatchPtr& key_info) {
  // The key session hands out its faces as separate objects: only the
  // administration face (IAdmin) answers the key and its working folder.
  if (!key_info || !AnswersAdmin(*key_info)) {
    throw std::runtime_error(
        "DictionaryClient.StartUp: la información de la llave no responde como IAdmin (DIC015)");
  }
  admin_ = key_info;
  // Only the administration object is asked for the folder; a trailing '/' is added so file paths
  // can be appended directly.
  working_dir_ = TextOf(CallByName(*admin_, "WorkingDir", DISPATCH_PROPERTYGET));
  if (!working_dir_.empty() && working_dir_.back() != '/') working_dir_ += '/';
  // Without a working folder there is no local file to delete (and a
  // relative path would name one in the current folder).
  if (!working_dir_.empty()) {
    try {
      std::error_code ignored;
      // The error_code overload reports a missing file through `ignored` instead of throwing.
      fs::remove(LookupFilePath(working_dir_, kNoCompany, kFilesListLcn), ignored);
    } catch (const std::exception&) {
      // Nothing to delete is as good as deleted.
    }
  }
  // Data of a previous key is dropped before the two slots every session needs are loaded; a
  // failure in either Refresh leaves StartUp by exception.
  EmptyCache();
  Refresh(kFiles);
  Refresh(kUpdateSources);
}

// Only empties the cache: each slot is fetched again by the next call that refreshes it.
void TDictionaryClient::RefreshSystemInfo() {
  try {
    EmptyCache();
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "Al intentar refrescar información del sistema - (DIC014)",
                             e);
  }
}

void TDictionaryClient::DropInterface() {
  admin_.reset();
  if (lookups_) {
    // lookups_ is emptied first, so a later Lookups call builds new lookup servers.
    std::shared_ptr<TLookupServers> lookups = std::move(lookups_);
    lookups->DropInterface();
  }
  EmptyCache();
}

Variant TDictionaryClient::CopyOf(Slot slot) {
  Refresh(slot);
  // An empty Variant when the lookup gave no recordset.
  return slots_[slot] ? CopyThroughAdtg(*slots_[slot]) : Variant();
}

Variant TDictionaryClient::KeyFields(const std::string& data_master) {
  Refresh(kKeyFields);
  std::shared_ptr<Recordset> keys = slots_[kKeyFields];
  if (!keys) return Variant();
  // The cache is shared by every caller: its filter goes whatever happens.
  struct Unfilter {
    Recordset& rs;
    ~Unfilter() { rs.SetFilter(""); }
  } unfilter{*keys};
  keys->SetFilter("DATASET = " + QuotedCriterionText(data_master));
  return CopyThroughAdtg(*keys);
}

Recordset* TDictionaryClient::FindRow(Slot slot, const std::string& criterion) {
  Recordset* rs = slots_[slot].get();
  if (!rs || rs->RecordCount() == 0) return nullptr;
  // Find searches from the current row, so the cursor is reset first; the returned recordset is
  // left on the matching row for Value.
  rs->MoveFirst();
  return rs->Find(criterion) ? rs : nullptr;
}

std::string TDictionaryClient::ClassGUIDFromLogicalCName(const std::string& lcn, int32_t mode) {
  if (lcn.empty()) return "";
  Refresh(kLogicalObjects);
  Recordset* logical = FindRow(kLogicalObjects, "NombreCompLogico = " + QuotedCriterionText(lcn));
  if (!logical) return "";
  int64_t business_object = 0;
  // The mode picks the business object column: L for read, E for write, P for process. Example:
  // cmWrite with IdObjetoNegocioE null gives 0 and returns "". An unknown mode also ends as "".
  switch (mode) {
    case cmRead:
      business_object = NumberOf(logical->Value("IdObjetoNegocioL"));
      break;
    case cmWrite:
      business_object = NumberOf(logical->Value("IdObjetoNegocioE"));
      break;
    case cmProcess:
      business_object = NumberOf(logical->Value("IdObjetoNegocioP"));
      break;
    case cmLookUp:
      // A lookup needs no business object: any non-null TipoBaseLookup gives the generic lookup
      // class.
      return logical->Value("TipoBaseLookup").IsEmptyOrNull() ? "" : kGenericLookupClassGuid;
    default:
      break;
  }
  if (business_object < 1) return "";
  Refresh(kPhysicalObjects);
  Recordset* physical =
      FindRow(kPhysicalObjects, "IdObjetoNegocio = " + std::to_string(business_object));
  if (!physical) return "";
  return TextOf(physical->Value("ClassGUID"));
}

std::string TDictionaryClient::ProgIDFromClassGUID(const std::string& class_guid) {
  if (class_guid.empty()) return "";
  Refresh(kPhysicalObjects);
  // Quoted as a text: a GUID compares the same, and no caller's text can
  // turn the criterion into another one.
  Recordset* physical = FindRow(kPhysicalObjects, "CLASSGUID = " + QuotedCriterionText(class_guid));
  if (!physical) return "";
  return TextOf(physical->Value("PROGID"));
}

std::string TDictionaryClient::DBTypeOfLogicalCName(const std::string& lcn) {
  // "E" is the answer for an empty name, an unknown name and a component with no TipoBaseLookup.
  if (lcn.empty()) return "E";
  Refresh(kLogicalObjects);
  Recordset* logical = FindRow(kLogicalObjects, "NombreCompLogico = " + QuotedCriterionText(lcn));
  if (!logical || logical->Value("TipoBaseLookup").IsEmptyOrNull()) return "E";
  // The stored type is returned in upper case, so "e" and "E" read the same.
  return ToUpper(logical->Value("TipoBaseLookup").ToText());
}

const MemberTable& TDictionaryClient::Members() const {
  using T = TDictionaryClient;
  auto copy_of = [](Slot slot) { return [slot](T& d, Args&) { return d.CopyOf(slot); }; };
  auto deprecated = [](const char* member) {
    return [member](T&, Args&) -> Variant { throw Deprecated(member); };
  };
  auto nothing = [](T&, Args&) { return Variant(); };
  // Built once per process; the lambdas capture only a slot or a member name, never an object, so
  // the table serves every instance.
  static const MemberTable table = VelmoCliMembers(
      "IDictionaryClient", "TDictionaryClient",
      {
          Method<T>("StartUp", 0,
                    [](T& d, Args& args) {
                      const Variant& key_info = Argument(args, 0).Deref();
                      // Anything but a dispatch becomes null, which StartUp rejects with DIC015.
                      d.StartUp(key_info.vt() == VT_DISPATCH ? key_info.ToDispatch() : nullptr);
                      return Variant();
                    }),
          Method<T>("ClearCache", 0,
                    [](T& d, Args&) {
                      // Same effect as RefreshSystemInfo: the cache is emptied and any error is
                      // logged, not raised.
                      d.RefreshSystemInfo();
                      return Variant();
                    }),
          Method<T>("ClassGUIDFromLogicalCName", 0,
                    [](T& d, Args& args) {
                      // The second argument is the mode compared with cmRead, cmWrite, cmProcess
                      // and cmLookUp.
                      return Variant(d.ClassGUIDFromLogicalCName(
                          TextOf(Argument(args, 0)), Argument(args, 1).Deref().ToInt32()));
                    }),
          Method<T>("ProgIDFromClassGUID", 0,
                    [](T& d, Args& args) {
                      // An empty GUID returns "" without refreshing the physical-objects slot.
                      return Variant(d.ProgIDFromClassGUID(TextOf(Argument(args, 0))));
                    }),
          Method<T>("RefreshSystemInfo", 0,
                    [](T& d, Args&) {
                      d.RefreshSystemInfo();
                      return Variant();
                    }),
          Method<T>("DBTypeOfLogicalCName", 0,
                    [](T& d, Args& args) {
                      return Variant(d.DBTypeOfLogicalCName(TextOf(Argument(args, 0))));
                    }),
          Method<T>("DropInterface", 0,
                    [](T& d, Args&) {
                      // After this call the lookup servers are rebuilt on the next lookup, with
                      // whatever key StartUp stored last.
                      d.DropInterface();
                      return Variant();
                    }),
          PropertyGet<T>("ToolbarActions_rs", 0, nothing),
          PropertyGet<T>("ToolbarMenu_rs", 0, deprecated("ToolbarMenu_rs")),
          PropertyGet<T>("KeyInfo", 0, deprecated("KeyInfo")),
          PropertyGet<T>("AsociatedProcesses_rs", 0, deprecated("AsociatedProcesses_rs")),
          PropertyGet<T>("AdditionalFields_RS", 0, copy_of(kAdditionalFields)),
          PropertyGet<T>("ProcessMetaInfo_RS", 0, copy_of(kProcessMetaInfo)),
          PropertyGet<T>("AllMasks_rs", 0, copy_of(kAllMasks)),
          PropertyGet<T>("CompanyConfig_rs", 0, copy_of(kCompanyConfig)),
          PropertyGet<T>("Datasets_rs", 0, deprecated("Datasets_rs")),
          PropertyGet<T>("Fields_rs", 0, deprecated("Fields_rs")),
          PropertyGet<T>("LookupDatasets_rs", 0, nothing),
          PropertyGet<T>("Files_rs", 0, copy_of(kFiles)),
          PropertyGet<T>("Servers_rs", 0, deprecated("Servers_rs")),
          PropertyGet<T>("GUIDs_rs", 0, copy_of(kPhysicalObjects)),
          PropertyGet<T>("LCNs_rs", 0, copy_of(kLogicalObjects)),
          PropertyGet<T>("KeyFields_rs", 0,
                         [](T& d, Args& args) { return d.KeyFields(TextOf(Argument(args, 0))); }),
          PropertyGet<T>("UpdateSources_rs", 0, copy_of(kUpdateSources)),
          PropertyGet<T>("LookupServers", 0,
                         [](T& d, Args&) { return Variant::Dispatch(d.LookupServers()); }),
      });
  // Properties mapped to `nothing` answer an empty Variant; those mapped to `deprecated` throw a
  // runtime_error naming the member.
  return table;
}

}  // namespace orvex
