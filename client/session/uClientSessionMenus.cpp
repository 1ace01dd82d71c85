// The company session's menus (one cache per session), the validation of a
// process with its special menu entries and help rules, and the members
// the module programs call.
#include <algorithm>
#include <map>

#include "client/data/uAppServerCalls.h"
#include "client/data/uVelmoResources.h"
#include "client/data/uVelmoTranslator.h"
#include "client/data/velmocli_library.h"
#include "client/session/uClientSession.h"
#include "client/session/uEquivalentProcesses.h"
#include "client/session/uKeyInfoLogOn.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace orvex {
namespace {

// Module 51 takes its help file from this fixed name instead of from the modules recordset, in
// both GetHelpFileName and ValidateApp; being below 10000, it never goes through AdjustHelp.
constexpr int32_t kInstallerModule = 51;
constexpr const char* kInstallerHelp = "INST_A.CHM";

// The table is built once, on first use. A positive value becomes ValidateApp's options outright,
// while -1 only lets the entry validate without a cached menu row; in that case the row's own
// data, if there is one, fills the outputs.
const std::map<int32_t, int>& SpecialMenus() {
  static const std::map<int32_t, int> table{
      {12784, 145}, {12785, 146}, {12838, 2},   {12840, 145}, {12841, 146}, {12844, 110}, {12845, 111},
      {12848, 112}, {12852, 122}, {12853, 115}, {12854, 116}, {12856, 113}, {12857, 114}, {12859, 109},
      {12860, 103}, {12871, 136}, {12872, 137}, {12873, 138}, {12874, 139}, {12875, 140}, {12876, 141},
      {12878, 142}, {12879, 143}, {12880, 144}, {12040, -1},  {12031, -1},  {12032, -1},  {12033, -1},
      {12034, -1},  {12035, -1},  {12036, -1},  {12055, -1},  {12063, -1},  {12064, -1},  {12085, -1},
  };
  return table;
}

// Blank text gives `fallback`, and so does text the variant conversion rejects, because the
// exception is swallowed.
int32_t NumberOr(const std::string& text, int32_t fallback) {
  try {
    return Trim(text).empty() ? fallback : Variant(Trim(text)).ToInt32();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Returns null unless the dereferenced variant holds an object that is a Recordset, so a server
// answer of any other kind is never cached.
std::shared_ptr<Recordset> AsRecordset(const Variant& v) {
  return v.Deref().vt() == VT_DISPATCH ? std::dynamic_pointer_cast<Recordset>(v.Deref().ToDispatch()) : nullptr;
}

// Each answer row becomes a new cache row, with columns matched by name. Answer columns the cache
// lacks are dropped, and cache columns the answer lacks stay default Variants, so the cache keeps
// the layout of the first answer it was built from.
void AppendRows(Recordset& cache, const Recordset& answer) {
  for (size_t i = 0; i < answer.RecordCount(); ++i) {
    std::span<const Variant> row = answer.VisibleRow(i);
    std::vector<Variant> values(cache.FieldCount());
    for (size_t f = 0; f < answer.FieldCount(); ++f) {
      if (std::optional<size_t> at = cache.FindField(answer.Field(f).name)) values[*at] = row[f];
    }
    cache.AppendRow(std::move(values));
  }
}

}  // namespace

std::optional<int> SpecialMenuOptions(int32_t menu_id) {
  auto it = SpecialMenus().find(menu_id);
  return it == SpecialMenus().end() ? std::nullopt : std::optional<int>(it->second);
}

// `log_type` is cast back to TLogType, so callers must pass a value of that enum.
void TClientSession::WriteMenuEntry(std::string text, int log_type, int32_t module) {
  LogFile().Write(static_cast<TLogType>(log_type), text + " para el " + " Usuario: " + LogOnID() +
                                                      " Empresa: " + Trim(name_) + " " + " Modulo: " +
                                                      std::to_string(module) + " " + " (CPY004)");
}

// Serves one module's menu from the session cache when that module was fetched before, and
// otherwise from the server, caching the answer. The number is first mapped through the
// equivalences on its value minus 10000. For example, with 24 not installed and a Modulos pair
// 24_30 where 30 is installed, 10024 becomes 10030; with no equivalent (0) it stays 10024. The
// cache is keyed by the mapped number, and a cache hit returns an empty Variant as its result.
Variant TClientSession::GetMenuItems(const std::string& descriptor, int32_t requested, Variant& menu_items) {
  std::string text = "No fue posible obtener los items de menú";
  TLogType type = ltFail;
  int32_t module = requested;
  Variant result;
  try {
    int32_t equivalent = Equivalences().EquivalentModule(requested - 10000);
    if (equivalent != 0) module = equivalent + 10000;
    if (ModuleCached(module) && menu_cache_) {
      // The filter narrows the cache to one module only long enough to copy its rows; it is
      // cleared right after so later copies and searches see the whole cache.
      menu_cache_->SetFilter("NumeroModulo = " + std::to_string(module));
      menu_items = Variant::Dispatch(std::make_shared<Recordset>(menu_cache_->Copy()));
      menu_cache_->SetFilter("");
      text = "Los items de menú se obtuvieron de la lista local";
      type = ltAudit;
    } else {
      TAppServerResult r = TServerSessionCalls::GetMenuItems(
          *ServerSession(), descriptor.empty() ? descriptor_ : descriptor, Variant(module), Variant(), menu_items);
      result = r.Result;
      if (!r.Success) text += r.ErrorText;
      if (std::shared_ptr<Recordset> answer = AsRecordset(menu_items)) {
        // The first answer becomes the cache itself, as a copy; answers for later modules are
        // appended to it.
        if (!menu_cache_) {
          menu_cache_ = std::make_shared<Recordset>(answer->Copy());
        } else {
          AppendRows(*menu_cache_, *answer);
        }
        // Only a recordset answer marks the module as cached; otherwise the next call asks the
        // server again.
        cached_modules_.insert(module);
        text = "Los items de menú se obtuvieron del servidor";
        type = ltAudit;
      }
    }
  } catch (const std::exception& e) {
    text = std::string("En la obtención de los items de menú (") + e.what() + ")";
    type = ltError;
  }
  // Each call writes one log entry: audit on success, fail when no recordset came back, and error
  // when an exception was caught.
  WriteMenuEntry(text, type, module);
  return result;
}

// Searches always go to the server and are never cached. The module is passed as given, without
// the equivalence mapping that GetMenuItems applies.
Variant TClientSession::SearchMenuItems(const std::string& descriptor, int32_t module, const std::string& search,
                                        Variant& menu_items) {
  LogFile().WriteAudit("Buscando \"" + search + "\" " + " sobre los items de menú en el módulo " +
                       std::to_string(module) + " para el " + " Usuario: " + LogOnID() + " Empresa: " + Trim(name_) +
                       " (CPY013)");
  try {
    TAppServerResult r = TServerSessionCalls::GetMenuItems(
        *ServerSession(), descriptor.empty() ? descriptor_ : descriptor, Variant(module), Variant(search), menu_items);
    if (!r.Success) LogFile().Write(ltFail, "Durante la búsqueda (" + r.ErrorText + ")");
    if (!menu_items.Deref().IsEmpty()) LogFile().WriteAudit("Se obtuvo la búsqueda");
    return r.Result;
  } catch (const std::exception&) {
    LogFile().Write(ltError, "En la obtención de la búsqueda");
    return Variant();
  }
}

// Called only for its side effect of filling the cache and cached_modules_; the items themselves
// are discarded.
void TClientSession::LoadMenu(int32_t module) {
  Variant items;
  GetMenuItems(descriptor_, module, items);
}

// Leaves the cache's cursor on the row of `menu_id` (or of its equivalent,
// which then replaces it).
bool TClientSession::FindMenuRow(int32_t module, int32_t& menu_id) {
  // Clearing the filter lets the search cover the rows of every cached module, since all modules
  // share one recordset.
  if (!menu_cache_) return false;
  menu_cache_->SetFilter("");
  if (menu_cache_->Find("NumeroAcceso = " + std::to_string(menu_id))) return true;
  // Equivalences work on numbers minus 10000. For example, module 10024 with menu 12345 asks
  // EquivalentProcess(24, 2345), and an answer of 2400 makes menu_id 12400. menu_id stays replaced
  // even when the second search fails.
  int32_t equivalent = Equivalences().EquivalentProcess(module - 10000, menu_id - 10000);
  if (equivalent == -1) return false;
  menu_id = equivalent + 10000;
  menu_cache_->MoveFirst();
  return menu_cache_->Find("NumeroAcceso = " + std::to_string(menu_id));
}

// Calls Modules() first so that modules_ is loaded, then searches a copy so the shared recordset's
// cursor does not move. Returns empty text when the module's row is missing or its ArchivoAyuda is
// null.
std::string TClientSession::ModuleHelpFile(int32_t module) {
  std::string text, file;
  TLogType type = ltFail;
  try {
    Modules();
    if (modules_ && modules_->RecordCount() > 0) {
      Recordset rows = modules_->Copy();
      if (rows.Find("NumeroModulo = " + std::to_string(module)) && !rows.Value("ArchivoAyuda").IsNull()) {
        file = rows.Value("ArchivoAyuda").ToText();
        text = "Se leyó el archivo de ayuda (" + file + ")";
        type = ltAudit;
      }
    }
    if (type != ltAudit) text = "No fue posible leer el archivo de ayuda";
  } catch (const std::exception& e) {
    text = std::string("Leyendo los módulos instalados (") + e.what() + ")";
    type = ltError;
  }
  LogFile().Write(type, text + " para el módulo (" + std::to_string(module) + ")" + " Usuario: " + LogOnID() +
                            " Empresa: " + Trim(name_) + " (CPY010)");
  return file;
}

// The descriptor is ignored.
std::string TClientSession::GetHelpFileName(const std::string&, int32_t module) {
  if (module == kInstallerModule) return kInstallerHelp;
  return ModuleHelpFile(module);
}

// Remaps the help id first, then lets menuhelp.lst override the file and the id. Ids 800–899 lose
// 800, except 830, 831, 840 and 841 in module 10011. In module 10003, 52 and 53 then become 37 and
// 38, and an id of 1 becomes 1000. So 801 ends as 1000, and 852 in module 10003 ends as 37.
void TClientSession::AdjustHelp(int32_t module, int32_t menu_id, std::string& help_file, int32_t& help_id) const {
  const bool kept = module == 10011 && (help_id == 830 || help_id == 831 || help_id == 840 || help_id == 841);
  if (!kept && help_id >= 800 && help_id <= 899) help_id -= 800;
  if (module == 10003 && (help_id == 52 || help_id == 53)) help_id -= 15;
  if (help_id == 1) help_id = 1000;
  try {
    std::shared_ptr<TKeyInfoLogOn> key = Key();
    // Without a key, the remapped id stands and the lists are not read.
    if (!key) return;
    IniFile list(ResourceFileIn(key->SystemDir(), "menuhelp.lst"));
    // Both sections are keyed by the menu number minus 10000, so menu 12345 reads key 2345.
    const std::string entry = std::to_string(menu_id - 10000);
    const std::string help = list.ReadString("menuhelp", entry, "");
    // The file comes from the first two characters plus .chm, and the id from the rest, or 1 when
    // that is blank or not a number: "AB25" gives AB.chm and 25.
    if (help.size() >= 2) {
      help_file = help.substr(0, 2) + ".chm";
      help_id = NumberOr(help.substr(2), 1);
    }
    // This section is read second, so its entry wins: "XY, 25" gives XY.chm and id 25, while "XY"
    // alone changes only the file.
    const std::string extra = list.ReadString("additional_files", entry, "");
    if (!extra.empty()) {
      size_t comma = extra.find(',');
      help_file = Trim(extra.substr(0, comma)) + ".chm";
      if (comma != std::string::npos) help_id = NumberOr(extra.substr(comma + 1), 1);
    }
  } catch (const std::exception&) {
    // The help stays as the menu gave it.
  }
}

// Module 0 with menu 0 asks for the product itself: only the description is filled, with the
// translated product text. Otherwise the module's menu is loaded on first use. The call succeeds
// when the menu row is found, possibly under an equivalent number that is written back into
// menu_id, or when the number is a special entry.
bool TClientSession::ValidateApp(int32_t& module, int32_t& menu_id, std::string& desc_menu, std::string& options,
                                 std::string& help_file, int32_t& help_id) {
  bool result = false;
  // Every output is cleared first, so a failed validation hands back empty values and help id 0.
  desc_menu.clear();
  options.clear();
  help_file.clear();
  help_id = 0;
  if (module == 0 && menu_id == 0) {
    std::shared_ptr<TKeyInfoLogOn> key = Key();
    if (key) {
      std::string product = ProductText("%PRODUCTO%", key->SystemDir(), 1);
      desc_menu = TVelmoTranslator::FromInstalledData().Translate(product, key->ProductInfo()[1]);
    }
    result = true;
  } else {
    if (!ModuleCached(module)) {
      // Modules 10010 and 10024 are always loaded together, whichever of the two is asked for.
      if (module == 10010 || module == 10024) {
        LoadMenu(10010);
        LoadMenu(10024);
      } else {
        LoadMenu(module);
      }
    }
    const bool found = FindMenuRow(module, menu_id);
    const std::optional<int> special = SpecialMenuOptions(menu_id);
    if (found || special) {
      // A positive special value takes precedence over the row and leaves the description empty.
      // With -1, or with no special entry, the cached row supplies the options, the description
      // and a help id parsed from ArchivoAyuda (0 when blank or not a number).
      if (special && *special > 0) {
        options = std::to_string(*special);
      } else if (found) {
        options = TextOf(menu_cache_->Value("ParametroExe"));
        desc_menu = TextOf(menu_cache_->Value("DescripcionMenu"));
        const std::string help = Trim(TextOf(menu_cache_->Value("ArchivoAyuda")));
        if (!help.empty()) help_id = NumberOr(help, 0);
      }
      result = true;
    }
    // The help file is filled even when validation fails.
    help_file = module == kInstallerModule ? kInstallerHelp : ModuleHelpFile(module);
    if (module > 9999) AdjustHelp(module, menu_id, help_file, help_id);
  }
  LogFile().WriteAudit("Usuario: " + LogOnID() + " - Empresa: " + Trim(name_) + " - Modulo: " +
                       std::to_string(module) + " - MenuID: " + std::to_string(menu_id) + " - Proceso: " + desc_menu +
                       " (CPY005)");
  return result;
}

// Builds, once, a static table that maps member names to lambdas. Each lambda unpacks the
// positional arguments, calls the member and wraps its answer; by-reference outputs are written
// back through DerefMutable.
const MemberTable& TClientSession::Members() const {
  using T = TClientSession;
  auto text = [](std::vector<Variant>& args, size_t i) { return TextOf(Argument(args, i)); };
  auto number = [](std::vector<Variant>& args, size_t i) { return Argument(args, i).Deref().ToInt32(); };
  auto get = [](const char* name, auto fn) {
    return PropertyGet<T>(name, 0, [fn](T& s, std::vector<Variant>&) { return fn(s); });
  };
  auto object = [](const DispatchPtr& p) { return p ? Variant::Dispatch(p) : Variant(); };
  static const MemberTable table = VelmoCliMembers(
      "IClientSession", "TClientSession",
      {
          Method<T>("StartUp", 0,
                    [text](T& s, std::vector<Variant>& args) {
                      // A user argument that is not an object reaches StartUp as null.
                      const Variant& user = Argument(args, 2).Deref();
                      return Variant(s.StartUp(text(args, 0), text(args, 1),
                                               user.vt() == VT_DISPATCH ? user.ToDispatch() : nullptr, text(args, 3),
                                               Argument(args, 4).Deref().ToBool(), Argument(args, 5).Deref(),
                                               Argument(args, 6).Deref()));
                    }),
          Method<T>("GetModules", 0,
                    [text](T& s, std::vector<Variant>& args) {
                      return s.GetModules(text(args, 0), Argument(args, 1).DerefMutable());
                    }),
          Method<T>("GetMenuItems", 0,
                    [text, number](T& s, std::vector<Variant>& args) {
                      return s.GetMenuItems(text(args, 0), number(args, 1), Argument(args, 2).DerefMutable());
                    }),
          Method<T>("SearchMenuItems", 0,
                    [text, number](T& s, std::vector<Variant>& args) {
                      return s.SearchMenuItems(text(args, 0), number(args, 1), text(args, 2),
                                               Argument(args, 3).DerefMutable());
                    }),
          Method<T>("ValidateAction", 0,
                    [number](T& s, std::vector<Variant>& args) { return Variant(s.ValidateAction(number(args, 0))); }),
          Method<T>("AddAppInfo", 0,
                    [text, number](T& s, std::vector<Variant>& args) {
                      return Variant(s.AddAppInfo(number(args, 0), text(args, 1), number(args, 2), number(args, 3)));
                    }),
          Method<T>("RemoveAppInfo", 0,
                    [number](T& s, std::vector<Variant>& args) {
                      s.RemoveAppInfo(number(args, 0));
                      return Variant();
                    }),
          Method<T>("ValidateApp", 0,
                    [number](T& s, std::vector<Variant>& args) {
                      // Module and menu are written back as well, because ValidateApp may replace
                      // the menu with its equivalent.
                      int32_t module = number(args, 0), menu = number(args, 1), help_id = 0;
                      std::string desc, options, help_file;
                      bool ok = s.ValidateApp(module, menu, desc, options, help_file, help_id);
                      Argument(args, 0).DerefMutable() = Variant(module);
                      Argument(args, 1).DerefMutable() = Variant(menu);
                      Argument(args, 2).DerefMutable() = Variant(desc);
                      Argument(args, 3).DerefMutable() = Variant(options);
                      Argument(args, 4).DerefMutable() = Variant(help_file);
                      Argument(args, 5).DerefMutable() = Variant(help_id);
                      return Variant(ok);
                    }),
          Method<T>("RefreshAccessibility", 0,
                    [](T& s, std::vector<Variant>&) { return Variant(s.RefreshAccessibility()); }),
          Method<T>("GetHelpFileName", 0,
                    [text, number](T& s, std::vector<Variant>& args) {
                      return Variant(s.GetHelpFileName(text(args, 0), number(args, 1)));
                    }),
          Method<T>("LogProcess", 0,
                    [number, object](T& s, std::vector<Variant>& args) {
                      return object(s.LogProcess(number(args, 0), number(args, 1)));
                    }),
          Method<T>("ProcessInterfaceOf", 0,
                    [number, object](T& s, std::vector<Variant>& args) {
                      return object(s.ProcessInterfaceOf(number(args, 0), number(args, 1)));
                    }),
          Method<T>("LogoffProcess", 0,
                    [](T& s, std::vector<Variant>& args) {
                      s.LogoffProcess(Argument(args, 0).DerefMutable());
                      return Variant();
                    }),
          Method<T>("GetDelphiMask", 0,
                    [text](T& s, std::vector<Variant>& args) {
                      std::string display, edit, error;
                      bool ok = s.GetDelphiMask(text(args, 0), display, edit, error);
                      Argument(args, 1).DerefMutable() = Variant(display);
                      Argument(args, 2).DerefMutable() = Variant(edit);
                      Argument(args, 3).DerefMutable() = Variant(error);
                      return Variant(ok);
                    }),
          Method<T>("DropInterface", 0,
                    [](T& s, std::vector<Variant>&) {
                      s.DropInterface();
                      return Variant();
                    }),
          get("CompanyID", [](T& s) { return Variant(s.CompanyID()); }),
          get("Name", [](T& s) { return Variant(s.Name()); }),
          get("ClientDescriptor", [](T& s) { return Variant(s.ClientDescriptor()); }),
          get("CompanyDir", [](T& s) { return Variant(s.CompanyDir()); }),
          get("SessionDir", [](T& s) { return Variant(s.SessionDir()); }),
          get("Modules", [](T& s) { return s.Modules(); }),
          get("AppList", [](T& s) { return s.AppList(); }),
          get("UserConnector", [](T& s) { return s.UserConnector() ? Variant::Dispatch(s.UserConnector()) : Variant(); }),
          get("RefCount", [](T& s) { return Variant(s.RefCount()); }),
          get("LoggedProcesses", [](T& s) { return s.LoggedProcesses(); }),
          get("OLAPServerName", [](T& s) { return Variant(s.OLAPServerName()); }),
          get("OLAPDatabaseName", [](T& s) { return Variant(s.OLAPDatabaseName()); }),
          get("SystemMode", [](T& s) { return Variant(s.SystemMode()); }),
      });
  return table;
}

}  // namespace orvex
