/*
 * Implements per-process metadata. StartUp stores the company session and the module and process
 * numbers, and when either number is non-zero it loads the process's row from the key
 * information's ProcessMetaInfo recordset. Loading fills the title, flags, executable name, help
 * data and an optional master logical component. For most modules it also asks the key's mask
 * manager to set up the company's masks, using a temporary company-numbering lookup. Toolbar and
 * associated-process recordsets are fetched from the dictionary on first read and cached as
 * clones. A lookup-server collection, created on demand and owned here, serves both mask setup and
 * RefreshLookup, and DropInterface releases all of it.
 */
#include "client/data/uProcessMetaInfo.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/data/uAdoCloneVelmo.h"
#include "client/data/uAppServerCalls.h"
#include "client/data/uDictionaryClient.h"
#include "client/data/uLogicalComponents.h"
#include "client/data/uLookupServers.h"
#include "client/data/velmocli_library.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset.h"
#include "platform/text.h"

namespace orvex {
namespace {

using Args = std::vector<Variant>;

constexpr const char* kNoMetaInfo = "La meta información de procesos no está disponible";
constexpr const char* kNoCompany = "ProcessMetaInfo sin sesión de empresa";
// The key session's text for a mask manager it could not make.
constexpr const char* kNoMaskManager = "Creando instancia para el manejo de máscaras -(KLO016)";

Variant Get(IDispatchObject& object, const char* property, Args args = {}) {
  return CallByName(object, property, DISPATCH_PROPERTYGET, std::move(args));
}

Variant Call(IDispatchObject& object, const char* method, Args args = {}) {
  return CallByName(object, method, DISPATCH_METHOD, std::move(args));
}

// The session's user's key information (ILogonAdmin).
DispatchPtr KeyInfoOf(IDispatchObject& company) {
  // A missing user or key info raises the "meta información" error instead of returning null, so
  // callers can dereference the result directly.
  DispatchPtr user = DispatchOf(Get(company, "UserConnector"));
  DispatchPtr key_info = user ? DispatchOf(Get(*user, "KeyInfo")) : nullptr;
  if (!key_info) throw std::runtime_error(kNoMetaInfo);
  return key_info;
}

std::shared_ptr<Recordset> RecordsetOf(const Variant& value) {
  return std::dynamic_pointer_cast<Recordset>(DispatchOf(value));
}

std::string Column(Recordset& row, const char* name) { return TextOf(row.Value(name)); }

bool Flag(Recordset& row, const char* name) { return EqualsNoCase(Column(row, name), "S"); }

// Text that ParseInt rejects, or a number outside the int32 range, gives -1. For example,
// "5000000000" parses but exceeds INT32_MAX and yields -1, while "42" gives 42.
int32_t HelpContextOf(const std::string& text) {
  long long number = 0;
  if (!ParseInt(text, number) || number < INT32_MIN || number > INT32_MAX) return -1;
  return static_cast<int32_t>(number);
}

// The modules whose processes do not set up the company's masks.
bool SetsUpMasks(int32_t module_number) { return module_number != 50 && module_number != 51; }

}  // namespace

TProcessMetaInfo::TProcessMetaInfo() = default;
TProcessMetaInfo::~TProcessMetaInfo() = default;

// Always answers true; load failures arrive as exceptions instead. When both numbers are 0 nothing
// is loaded and the properties keep their previous values.
bool TProcessMetaInfo::StartUp(DispatchPtr company, int32_t module_number, int32_t process_number) {
  company_ = std::move(company);
  module_number_ = module_number;
  process_number_ = process_number;
  if (module_number_ != 0 || process_number_ != 0) Load();
  return true;
}

void TProcessMetaInfo::Load() {
  if (!company_) throw std::runtime_error(kNoCompany);
  DispatchPtr key_info = KeyInfoOf(*company_);
  std::shared_ptr<Recordset> rows = RecordsetOf(Get(*key_info, "ProcessMetaInfo_RS"));
  if (!rows) throw std::runtime_error(kNoMetaInfo);
  // The filter is set on the key's shared recordset and cleared again once the row has been read.
  rows->SetFilter("NumeroModulo = " + std::to_string(module_number_) +
                  " AND ProcessNumber = " + std::to_string(process_number_));
  // Finding no matching row is not an error: it is written as an audit entry, and neither the
  // row's fields nor the masks are set up.
  if (rows->RecordCount() == 0) {
    LogFile().Write(ltAudit, "No se encontraron datos para el proceso " +
                                 std::to_string(module_number_) + "/" +
                                 std::to_string(process_number_));
    return;
  }
  rows->MoveFirst();
  ReadRow(key_info, *rows);
  rows->SetFilter("");
  if (SetsUpMasks(module_number_)) InitiateCompanyMasks(*key_info);
}

// Flags are true only for "S", compared without case. The help file name comes from the company
// session rather than the row. A master component is created only when its column has text, and it
// is started with the key info.
void TProcessMetaInfo::ReadRow(const DispatchPtr& key_info, Recordset& row) {
  title_ = Column(row, "DescripcionMenu");
  is_html_ = Flag(row, "SoportaHTML");
  exe_name_ = Column(row, "NombreExe");
  briefcase_ = Flag(row, "SoportabriefCase");
  help_context_ = HelpContextOf(Column(row, "HelpContextID"));
  help_file_name_ = TextOf(Call(*company_, "GetHelpFileName",
                                {Get(*company_, "ClientDescriptor"), Variant(module_number_)}));
  const std::string master = Column(row, "MasterLogicalComponent");
  if (!master.empty()) {
    master_ = std::make_shared<TLogicalComponent>();
    master_->StartUp(master, key_info);
  }
}

// A company-numbering lookup is added, refreshed and read, its data goes to the mask manager, and
// the lookup is then deleted. If any step throws, the lookup stays in the collection. A
// mask-manager failure becomes an exception carrying its error text.
void TProcessMetaInfo::InitiateCompanyMasks(IDispatchObject& key_info) {
  TLookupServers& lookups = dynamic_cast<TLookupServers&>(*LookupServers());
  DispatchPtr numbering = lookups.Add(kCompanyNumberingLookup);
  Call(*numbering, "Refresh");
  Variant data;
  Call(*numbering, "GetData", {Variant::ByRef(&data)});
  DispatchPtr masks = DispatchOf(Get(key_info, "Mask"));
  if (!masks) throw std::runtime_error(kNoMaskManager);
  TAppServerResult result =
      TMaskManagerCalls::InitiateForCompany(*masks, TextOf(Get(*company_, "CompanyID")), data);
  if (!result.Success) throw std::runtime_error(result.ErrorText);
  lookups.Delete(Variant(kCompanyNumberingLookup));
}

// The master and the lookup collection are each dropped before being released, and both cached
// recordsets are cleared.
void TProcessMetaInfo::DropInterface() {
  company_.reset();
  if (master_) master_->DropInterface();
  master_.reset();
  if (lookups_) lookups_->DropInterface();
  lookups_.reset();
  toolbar_menu_ = Variant();
  associated_processes_ = Variant();
}

DispatchPtr TProcessMetaInfo::MasterLogicalComponent() const { return master_; }

// The collection is created on first request with the current company session as owner; when no
// company has been set yet, that owner is null.
DispatchPtr TProcessMetaInfo::LookupServers() {
  if (!lookups_) {
    lookups_ = std::make_shared<TLookupServers>();
    lookups_->StartUp(company_);
  }
  return lookups_;
}

// A non-empty cache is returned as it is, so the dictionary is asked once per object. The answer
// is filtered to this process's menu option and a clone is cached. An answer that is not a
// recordset returns empty and leaves the cache empty, so the next read asks again.
Variant TProcessMetaInfo::CachedCopy(Variant& cache, const char* member) {
  if (!cache.IsEmpty()) return cache;
  if (!company_) throw std::runtime_error(kNoCompany);
  DispatchPtr dictionary = DispatchOf(Get(*KeyInfoOf(*company_), "DictionaryClient"));
  if (!dictionary) throw std::runtime_error(kNoMetaInfo);
  std::shared_ptr<Recordset> rows =
      RecordsetOf(Get(*dictionary, member, {Variant(process_number_)}));
  if (!rows) return Variant();
  rows->SetFilter("IDOpcionMenu = " + std::to_string(process_number_));
  cache = Variant::Dispatch(TAdoCloneVelmo(rows).Clone());
  return cache;
}

Variant TProcessMetaInfo::ToolbarMenu() { return CachedCopy(toolbar_menu_, "ToolbarMenu_rs"); }

Variant TProcessMetaInfo::AsociatedProcesses() {
  return CachedCopy(associated_processes_, "AsociatedProcesses_rs");
}

// When the key knows no lookup class for the component, the collection's Refresh runs, and it
// touches only the first item. Otherwise a server for the component is added, refreshed and
// deleted; if an item with that name already existed, that same item is refreshed and then
// removed.
void TProcessMetaInfo::RefreshLookup(const std::string& component, IDispatchObject& key_info) {
  const std::string lookup_class = TextOf(Call(key_info, "ClassGUIDFromLogicalCName",
                                               {Variant(component), Variant(int32_t{cmLookUp})}));
  TLookupServers& lookups = dynamic_cast<TLookupServers&>(*LookupServers());
  if (Trim(lookup_class).empty()) {
    lookups.Refresh();
    return;
  }
  DispatchPtr item = lookups.Add(component);
  if (item) Call(*item, "Refresh");
  lookups.Delete(Variant(component));
}

// RefCount reports the number of shared owners of this object. FinderName and LogicalComponents_rs
// answer empty whatever the state.
const MemberTable& TProcessMetaInfo::Members() const {
  using T = TProcessMetaInfo;
  static const MemberTable table = VelmoCliMembers(
      "IProcessMetaInfo", "TProcessMetaInfo",
      {
          Method<T>("StartUp", 0,
                    [](T& p, Args& args) {
                      return Variant(p.StartUp(DispatchOf(Argument(args, 0)),
                                               Argument(args, 1).Deref().ToInt32(),
                                               Argument(args, 2).Deref().ToInt32()));
                    }),
          Method<T>("DropInterface", 0,
                    [](T& p, Args&) {
                      p.DropInterface();
                      return Variant();
                    }),
          PropertyGet<T>("Title", 0, [](T& p, Args&) { return Variant(p.Title()); }),
          PropertyGet<T>("IsHTML", 0, [](T& p, Args&) { return Variant(p.IsHTML()); }),
          PropertyGet<T>("ExeName", 0, [](T& p, Args&) { return Variant(p.ExeName()); }),
          PropertyGet<T>("HelpFileName", 0, [](T& p, Args&) { return Variant(p.HelpFileName()); }),
          PropertyGet<T>("FinderName", 0, [](T&, Args&) { return Variant(std::string()); }),
          PropertyGet<T>("CompanyConnector", 0,
                         [](T& p, Args&) {
                           return p.CompanyConnector() ? Variant::Dispatch(p.CompanyConnector())
                                                       : Variant();
                         }),
          PropertyGet<T>("ModuleNumber", 0, [](T& p, Args&) { return Variant(p.ModuleNumber()); }),
          PropertyGet<T>("ProcessNumber", 0,
                         [](T& p, Args&) { return Variant(p.ProcessNumber()); }),
          PropertyGet<T>("RefCount", 0,
                         [](T& p, Args&) {
                           return Variant(static_cast<int32_t>(p.weak_from_this().use_count()));
                         }),
          PropertyGet<T>("BriefcaseModelSupported", 0,
                         [](T& p, Args&) { return Variant(p.BriefcaseModelSupported()); }),
          PropertyGet<T>("HelpContextID", 0,
                         [](T& p, Args&) { return Variant(p.HelpContextID()); }),
          PropertyGet<T>("FieldsInfo_rs", 0,
                         [](T&, Args&) -> Variant {
                           throw std::runtime_error("Init_FieldsInfo no implementado aún");
                         }),
          PropertyGet<T>("ToolbarMenu_rs", 0, [](T& p, Args&) { return p.ToolbarMenu(); }),
          PropertyGet<T>("AsociatedProcesses_rs", 0,
                         [](T& p, Args&) { return p.AsociatedProcesses(); }),
          PropertyGet<T>("LogicalComponents_rs", 0, [](T&, Args&) { return Variant(); }),
          PropertyGet<T>("MasterLogicalComponent", 0,
                         [](T& p, Args&) {
                           DispatchPtr master = p.MasterLogicalComponent();
                           return master ? Variant::Dispatch(master) : Variant();
                         }),
          PropertyGet<T>("LookupServers", 0,
                         [](T& p, Args&) { return Variant::Dispatch(p.LookupServers()); }),
      });
  return table;
}

}  // namespace orvex
