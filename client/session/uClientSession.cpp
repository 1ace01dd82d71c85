// The company session: start, permissions, modules, masks, folders, OLAP
// names, the module programs' windows and their processes, and the logout.
// Menus and the validation of a process are in uClientSessionMenus.cpp.
#include "client/session/uClientSession.h"

#include <cstdio>

#include "client/data/uAppServerCalls.h"
#include "client/data/velmocli_library.h"
#include "client/session/uEquivalentProcesses.h"
#include "client/session/uKeyInfoLogOn.h"
#include "client/session/uUser.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/data/recordset.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

constexpr const char* kProcessMetaInfoClass = "VelmoCli.ProcessMetaInfo";

std::string ProcessName(int32_t module, int32_t process) {
  return std::to_string(module) + "/" + std::to_string(process);
}

}  // namespace

TClientSession::TClientSession() = default;
TClientSession::~TClientSession() = default;

std::shared_ptr<TKeyInfoLogOn> TClientSession::Key() const {
  return key_ ? TKeyInfoLogOn::FromFace(key_) : nullptr;
}

DispatchPtr TClientSession::ServerSession() const {
  std::shared_ptr<TKeyInfoLogOn> key = Key();
  DispatchPtr session = key ? key->SvrSession() : nullptr;
  if (!session) throw std::runtime_error("No hay conexión con el servidor de aplicaciones");
  return session;
}

std::string TClientSession::LogOnID() const { return user_ ? Trim(user_->LogOnID()) : ""; }

DispatchPtr TClientSession::UserConnector() const { return user_; }

bool TClientSession::StartUp(const std::string&, const std::string& company_id, const DispatchPtr& user,
                             const std::string& descriptor, bool total_access, const Variant& access,
                             const Variant& custom) {
  bool result = false;
  std::string text = "No hay conexión con Usuario";
  TLogType type = ltFail;
  if (auto connector = std::dynamic_pointer_cast<TUser>(user)) {
    try {
      user_ = connector;
      key_ = connector->KeyInfo();
      if (!Trim(company_id).empty()) {
        Variant companies = connector->Companies_RS();
        auto rs = companies.vt() == VT_DISPATCH ? std::dynamic_pointer_cast<Recordset>(companies.ToDispatch())
                                                : nullptr;
        if (rs) {
          Recordset rows = rs->Copy();
          for (rows.MoveFirst(); !rows.Eof(); rows.MoveNext()) {
            if (ToUpper(Trim(TextOf(rows.Value("IdEmpresa")))) != ToUpper(Trim(company_id))) continue;
            name_ = TextOf(rows.Value("NombreEmpresa"));
            company_id_ = TextOf(rows.Value("IdEmpresa"));
            result = true;
            text = "El usuario " + LogOnID() + " a la empresa " + Trim(name_);
            type = ltCoLogin;
          }
        }
      } else {
        name_ = "Diccionario Orvex";
        company_id_ = "-1";
        text = "El usuario " + LogOnID() + " al diccionario";
        result = true;
        type = ltCoLogin;
      }
    } catch (const std::exception& e) {
      text = std::string("En la inicialización de la empresa. (") + e.what() + ")";
      type = ltError;
    }
  }
  if (result) {
    descriptor_ = descriptor;
    total_access_ = total_access;
    access_ = access.Deref();
    custom_ = custom.Deref();
  }
  LogFile().Write(type, text + " (CPY001)");
  return result;
}

// Action a: byte a div 8, bit 2^(7 - a mod 8); from 1000 on in the access
// permissions (less 1000), below in the custom ones.
bool TClientSession::ValidateAction(int32_t action) const {
  if (total_access_) return true;
  const Variant& bits = action >= 1000 ? access_ : custom_;
  const int32_t number = action >= 1000 ? action - 1000 : action;
  if (!bits.IsArray()) {
    throw std::runtime_error("No se conocen los permisos del usuario en la empresa " + Trim(name_) + " (CPY015)");
  }
  std::vector<uint8_t> bytes = bits.ToBytes();
  const size_t byte = static_cast<size_t>(number) / 8;
  if (number < 0 || byte >= bytes.size()) return false;
  return (bytes[byte] & (0x80 >> (number % 8))) != 0;
}

bool TClientSession::RefreshAccessibility() {
  if (!key_) return false;
  try {
    access_ = Variant();
    custom_ = Variant();
    TAccessibilityInfo info;
    TAppServerResult r = TServerSessionCalls::GetAccessibility(*ServerSession(), descriptor_, info);
    if (!r.Success) {
      LogFile().Write(ltFail, r.ErrorText + " - (CPY007svr)");
      return false;
    }
    total_access_ = info.TotalAccess;
    access_ = info.AccessPermissions;
    custom_ = info.CustomPermissions;
    return true;
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Durante el refresco de la accesibilidad. (CPY007)");
    return false;
  }
}

Variant TClientSession::GetModules(const std::string& descriptor, Variant& modules) {
  try {
    TAppServerResult r =
        TServerSessionCalls::GetModules(*ServerSession(), descriptor.empty() ? descriptor_ : descriptor, modules);
    if (modules.Deref().vt() == VT_DISPATCH) {
      modules_ = std::dynamic_pointer_cast<Recordset>(modules.Deref().ToDispatch());
      equivalences_.reset();  // built again from the modules now installed
    }
    if (!r.Success) LogFile().Write(ltFail, r.ErrorText + " - (CPU009svr)");
    return r.Result;
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Obteniendo módulos para la empresa " + name_ + " - (CPY014)");
    return Variant();
  }
}

Variant TClientSession::Modules() {
  if (!modules_) {
    try {
      Variant modules;
      GetModules(descriptor_, modules);
      LogFile().WriteAudit("Se obtuvieron los módulos para el  Usuario: " + LogOnID() + " Empresa: " + name_ +
                           " (CPY006)");
    } catch (const std::exception&) {
      LogFile().Write(ltError, "Leyendo los módulos instalados (CPY006)");
    }
  }
  return modules_ ? Variant::Dispatch(modules_) : Variant();
}

TEquivalentProcesses& TClientSession::Equivalences() {
  if (!equivalences_) {
    std::vector<int32_t> installed;
    Modules();
    if (modules_ && modules_->FindField("NumeroModulo")) {
      Recordset rows = modules_->Copy();
      for (rows.MoveFirst(); !rows.Eof(); rows.MoveNext()) {
        const Variant& v = rows.Value("NumeroModulo");
        if (v.IsNull()) continue;
        int32_t module = v.ToInt32();
        installed.push_back(module > 10000 ? module - 10000 : module);
      }
    }
    std::shared_ptr<TKeyInfoLogOn> key = Key();
    equivalences_ = std::make_unique<TEquivalentProcesses>(key ? key->SystemDir() : "", installed);
  }
  return *equivalences_;
}

bool TClientSession::GetDelphiMask(const std::string& mask, std::string& display, std::string& edit,
                                   std::string& error) {
  for (const auto& [name, masks] : masks_) {
    if (EqualsNoCase(name, mask)) {
      display = masks.first;
      edit = masks.second;
      return true;
    }
  }
  std::shared_ptr<TKeyInfoLogOn> key = Key();
  DispatchPtr manager = key ? key->Mask() : nullptr;
  if (!manager) {
    error = "Creando instancia para el manejo de máscaras -(KLO016)";
    return false;
  }
  // Only a mask the manager knows is kept: a refusal is asked again.
  if (!TMaskManagerCalls::GetDelphiMask(*manager, company_id_, mask, display, edit, error)) return false;
  masks_.push_back({mask, {display, edit}});
  return true;
}

// The working folder, then the company and (for the session folder) the
// user, each text made folder levels by the per-level rule.
std::string TClientSession::Folder(bool with_user) {
  std::shared_ptr<TKeyInfoLogOn> key = Key();
  std::string working = key ? key->WorkingDir() : "";
  if (working.empty()) return "";
  std::string company = company_id_;
  if (Trim(company).empty() || !TOvApplication::SanitizeFolder(company)) return "";
  std::string folder = (working.back() == '/' ? working : working + "/") + company;
  if (with_user) {
    std::string user = user_ ? user_->Name() : "";
    if (Trim(user).empty() || !TOvApplication::SanitizeFolder(user)) return "";
    folder += user;
  }
  std::string forced = folder;
  if (!TOvApplication::ForceFolder(forced)) return "";
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string TClientSession::CompanyDir() {
  if (company_dir_.empty()) company_dir_ = Folder(false);
  if (company_dir_.empty()) LogFile().Write(ltError, "No fue posible obtener el CompanyDir (CPY002)");
  return company_dir_;
}

std::string TClientSession::SessionDir() {
  if (session_dir_.empty()) session_dir_ = Folder(true);
  if (session_dir_.empty()) LogFile().Write(ltError, "No fue posible obtener el SessionDir (CPY003)");
  return session_dir_;
}

void TClientSession::ReadOlap() {
  if (olap_read_) return;
  try {
    DispatchPtr session = ServerSession();
    std::string database, server;
    bool ok = TServerSessionCalls::GetCompanyOLAPDatabase(*session, descriptor_, database).Success &&
              TServerSessionCalls::GetCompanyOLAPServer(*session, descriptor_, server).Success;
    if (ok) {
      olap_database_ = database;
      olap_server_ = server;
      olap_read_ = true;
    }
  } catch (const std::exception&) {
    // Asked again at the next read.
  }
}

std::string TClientSession::OLAPServerName() {
  ReadOlap();
  return olap_server_;
}

std::string TClientSession::OLAPDatabaseName() {
  ReadOlap();
  return olap_database_;
}

int32_t TClientSession::SystemMode() { return TServerSessionCalls::SystemMode(*ServerSession()); }

// ---------------------------------------------------------------- applications and processes

DispatchPtr TClientSession::ProcessInterfaceOf(int32_t module, int32_t process) {
  const std::string name = ProcessName(module, process);
  for (const auto& [entry, object] : processes_) {
    if (entry == name) return object;
  }
  return nullptr;
}

DispatchPtr TClientSession::LogProcess(int32_t module, int32_t process) {
  if (DispatchPtr open = ProcessInterfaceOf(module, process)) return open;
  try {
    DispatchPtr meta = CreateAutomationObject(kProcessMetaInfoClass);
    Variant ok = CallByName(*meta, "StartUp", DISPATCH_METHOD,
                            {Variant::Dispatch(shared_from_this()), Variant(module), Variant(process)});
    if (!ok.ToBool()) return nullptr;
    processes_.emplace_back(ProcessName(module, process), meta);
    LogFile().Write(ltCoLogin, ProcessName(module, process) + "(CPY009)");
    return meta;
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             "No se pudo obtener información del proceso: " + ProcessName(module, process) + ". (CPY012)",
                             e);
    return nullptr;
  }
}

void TClientSession::LogoffProcess(Variant& process) {
  DispatchPtr meta = process.Deref().vt() == VT_DISPATCH ? process.Deref().ToDispatch() : nullptr;
  process = Variant();
  if (!meta || meta.use_count() != 2) return;
  try {
    const std::string name = ProcessName(CallByName(*meta, "ModuleNumber", DISPATCH_PROPERTYGET).ToInt32(),
                                         CallByName(*meta, "ProcessNumber", DISPATCH_PROPERTYGET).ToInt32());
    for (auto it = processes_.begin(); it != processes_.end(); ++it) {
      if (it->first == name) {
        processes_.erase(it);
        break;
      }
    }
    CallByName(*meta, "DropInterface", DISPATCH_METHOD);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TClientSession.LogoffProcess", e);
  }
}

int32_t TClientSession::AddAppInfo(int32_t app_id, const std::string& app_name, int32_t module, int32_t process) {
  LogProcess(module, process);
  if (app_id <= 0) return -1;
  for (size_t i = 0; i < apps_.size(); ++i) {
    if (apps_[i].id == app_id) {
      apps_[i] = {app_id, app_name, module, process};
      return static_cast<int32_t>(i);
    }
  }
  apps_.push_back({app_id, app_name, module, process});
  return static_cast<int32_t>(apps_.size() - 1);
}

void TClientSession::RemoveAppInfo(int32_t app_id) {
  auto it = std::find_if(apps_.begin(), apps_.end(), [&](const AppRecord& r) { return r.id == app_id; });
  if (it == apps_.end()) return;  // not one of ours: nothing to remove
  const int32_t module = it->module, process = it->process;
  const auto same = std::count_if(apps_.begin(), apps_.end(),
                                  [&](const AppRecord& r) { return r.module == module && r.process == process; });
  apps_.erase(it);
  if (same == 1) {
    if (DispatchPtr meta = ProcessInterfaceOf(module, process)) {
      // The list's reference and the one handed to LogoffProcess.
      Variant handed = Variant::Dispatch(std::move(meta));
      LogoffProcess(handed);
    }
  }
}

Variant TClientSession::AppList() const {
  if (apps_.empty()) return Variant();
  Variant list = Variant::Array(VT_VARIANT, {{0, static_cast<uint32_t>(apps_.size())}, {0, 2}});
  for (size_t i = 0; i < apps_.size(); ++i) {
    list.MutableArray().Set({static_cast<int32_t>(i), 0}, Variant(apps_[i].id));
    list.MutableArray().Set({static_cast<int32_t>(i), 1}, Variant(apps_[i].name));
  }
  return list;
}

Variant TClientSession::LoggedProcesses() const {
  if (processes_.empty()) return Variant();
  Variant list = Variant::Array(VT_VARIANT, {{0, static_cast<uint32_t>(processes_.size())}, {0, 3}});
  for (size_t i = 0; i < processes_.size(); ++i) {
    IDispatchObject& meta = *processes_[i].second;
    const auto row = static_cast<int32_t>(i);
    list.MutableArray().Set({row, 0}, CallByName(meta, "ModuleNumber", DISPATCH_PROPERTYGET));
    list.MutableArray().Set({row, 1}, CallByName(meta, "ProcessNumber", DISPATCH_PROPERTYGET));
    list.MutableArray().Set({row, 2}, CallByName(meta, "Title", DISPATCH_PROPERTYGET));
  }
  return list;
}

void TClientSession::DropInterface() {
  try {
    while (!processes_.empty()) {
      DispatchPtr meta = processes_.back().second;
      processes_.pop_back();
      CallByName(*meta, "DropInterface", DISPATCH_METHOD);
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Realizando el deslogueo de la metainformación de todos los procesos de la empresa " +
                                 name_ + " para el usuario " + LogOnID() + " (CPY008pro)");
  }
  processes_.clear();
  modules_.reset();
  menu_cache_.reset();
  cached_modules_.clear();
  equivalences_.reset();
  if (key_) {
    try {
      TAppServerResult r = TServerSessionCalls::LogOut(*ServerSession(), descriptor_);
      if (r.Success) {
        LogFile().Write(ltUserLogOff, "Deslogueo de la empresa (CPY008)");
      } else {
        LogFile().Write(ltFail, r.ErrorText + " (CPY008svr)");
      }
    } catch (const std::exception&) {
      LogFile().Write(ltError, "En el deslogueo de la empresa (CPY008)");
    }
  }
  apps_.clear();
  key_.reset();
  user_.reset();
}

}  // namespace orvex
