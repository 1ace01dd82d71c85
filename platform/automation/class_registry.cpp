#include "platform/automation/class_registry.h"

#include <mutex>

#include "platform/automation/automation_error.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex {

ClassRegistry& ClassRegistry::Instance() {
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::Add(ClassInfo info) {
  if (!IsBracedGuid(info.clsid)) {
    throw AutomationError(kHrFail, "Identificador de clase no válido: " + info.clsid);
  }
  info.clsid = ToUpper(info.clsid);
  std::lock_guard lock(mutex_);
  for (ClassInfo& existing : classes_) {
    if (existing.clsid == info.clsid) {
      existing = std::move(info);
      return;
    }
  }
  classes_.push_back(std::move(info));
}

void ClassRegistry::Clear() {
  std::lock_guard lock(mutex_);
  classes_.clear();
}

std::optional<ClassInfo> ClassRegistry::Find(std::string_view name) const {
  bool by_clsid = !name.empty() && name.front() == '{';
  std::lock_guard lock(mutex_);
  for (const ClassInfo& info : classes_) {
    if (EqualsNoCase(by_clsid ? info.clsid : info.prog_id, name)) return info;
  }
  return std::nullopt;
}

std::vector<ClassInfo> ClassRegistry::Classes() const {
  std::lock_guard lock(mutex_);
  return classes_;
}

DispatchPtr ClassRegistry::Create(std::string_view name, bool from_outside) const {
  std::optional<ClassInfo> info = Find(name);
  if (!info || !info->create || (from_outside && info->hidden)) {
    throw AutomationError(kHrClassNotRegistered, "Clase no registrada: " + std::string(name));
  }
  return info->create();
}

bool IsBracedGuid(std::string_view text) {
  static constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (kShape[i] == 'X' ? !hex : c != kShape[i]) return false;
  }
  return true;
}

namespace {

// A ProgID becomes a key name: it must be one plain component.
void CheckProgId(const std::string& prog_id) {
  bool ok = !prog_id.empty() && prog_id.find('\\') == std::string::npos;
  for (char c : prog_id) ok = ok && static_cast<unsigned char>(c) >= 0x20;
  if (!ok) throw AutomationError(kHrFail, "Identificador de programa no válido: " + prog_id);
}

std::string KeyOfClsid(const std::string& clsid) { return "CLSID\\" + ToUpper(clsid); }

std::string CheckValueOf(const ClassInfo& info) {
  return info.check_value.empty() ? kDefaultCheckValue : info.check_value;
}

}  // namespace

void RegisterServerClasses(const std::vector<ClassInfo>& classes, const std::string& server_path) {
  for (const ClassInfo& info : classes) {
    if (info.hidden) continue;
    CheckProgId(info.prog_id);
    if (!IsBracedGuid(info.clsid)) {
      throw AutomationError(kHrFail, "Identificador de clase no válido: " + info.clsid);
    }
  }
  Registry(RootKey::kClassesRoot).Update([&](RegKey& top) {
    for (const ClassInfo& info : classes) {
      if (info.hidden) continue;
      RegKey& prog = top.Create(info.prog_id);
      prog.SetValue("", RegValue::String(info.description));
      prog.Create("CLSID").SetValue("", RegValue::String(ToUpper(info.clsid)));
      RegKey& cls = top.Create(KeyOfClsid(info.clsid));
      cls.SetValue("", RegValue::String(info.description));
      cls.Create("ProgID").SetValue("", RegValue::String(info.prog_id));
      cls.Create("LocalServer32").SetValue("", RegValue::String(server_path));
      if (info.create) cls.SetValue(CheckValueOf(info), RegValue::String("1"));
    }
  });
}

void UnregisterServerClasses(const std::vector<ClassInfo>& classes) {
  Registry(RootKey::kClassesRoot).Update([&](RegKey& top) {
    for (const ClassInfo& info : classes) {
      if (info.hidden || !IsBracedGuid(info.clsid)) continue;
      if (!info.prog_id.empty() && info.prog_id.find('\\') == std::string::npos) {
        top.RemoveChild(info.prog_id);
      }
      if (RegKey* all = top.Find("CLSID")) all->RemoveChild(ToUpper(info.clsid));
    }
  });
}

std::optional<ServerClass> FindServerClass(std::string_view name) {
  // Every creation asks: one look at each hive serves its three reads.
  RegistryReadSnapshot one_look;
  Registry classes(RootKey::kClassesRoot);
  ServerClass found;
  if (!name.empty() && name.front() == '{') {
    if (!IsBracedGuid(name)) return std::nullopt;
    found.clsid = ToUpper(name);
  } else {
    if (name.empty() || name.find('\\') != std::string_view::npos) return std::nullopt;
    std::optional<RegValue> clsid = classes.Read(std::string(name) + "\\CLSID", "");
    if (!clsid || !IsBracedGuid(clsid->text)) return std::nullopt;
    found.prog_id = std::string(name);
    found.clsid = ToUpper(clsid->text);
  }
  std::string key = KeyOfClsid(found.clsid);
  if (!classes.KeyExists(key)) return std::nullopt;
  if (found.prog_id.empty()) {
    if (auto prog = classes.Read(key + "\\ProgID", "")) found.prog_id = prog->text;
  }
  if (auto server = classes.Read(key + "\\LocalServer32", "")) found.server_path = server->text;
  return found;
}

ServerSwitches ParseServerSwitches(const std::vector<std::string>& args) {
  ServerSwitches switches;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    std::string_view word = std::string_view(arg).substr(1);
    if (EqualsNoCase(word, "REGSERVER")) switches.reg_server = true;
    else if (EqualsNoCase(word, "UNREGSERVER")) switches.unreg_server = true;
    else if (EqualsNoCase(word, "EMBEDDING") || EqualsNoCase(word, "AUTOMATION")) switches.embedding = true;
  }
  return switches;
}

}  // namespace orvex
