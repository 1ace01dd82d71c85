#include "common/uOvRegistry.h"

#include <algorithm>
#include <cstdint>

#include "platform/text.h"

namespace orvex {
namespace {

// The accessors keep key paths with their leading and trailing "\", as the
// product writes them; the hive's own tree wants the bare path.
std::string BarePath(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

std::string WithTrailing(std::string s, char delimiter) {
  if (!s.empty() && s.back() != delimiter) s += delimiter;
  return s;
}

std::string TextOf(const std::optional<RegValue>& v) {
  if (!v || (v->type != RegType::kSz && v->type != RegType::kExpandSz)) return "";
  return v->text;
}

std::string NotFound(std::string_view key) {
  return "Llave " + std::string(key) + " no encontrada";
}

// A name that can be one registry key below its parent: not empty, no "\"
// (which would make it several levels) and no control character.
bool IsSingleKeyName(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\\' || u < 0x20 || u == 0x7F;
  });
}

}  // namespace

// ---- TCustomHKEY -----------------------------------------------------------

TCustomHKEY::TCustomHKEY(RootKey root, std::string root_path, std::string login)
    : root_(root), login_(std::move(login)) {
  if (root_path.empty()) throw EOvRegistry("Root inválido");
  root_path_ = WithTrailing(std::move(root_path), '\\');
  key_path_ = root_path_;
}

std::optional<RegValue> TCustomHKEY::ReadValue(std::string_view name) const {
  try {
    return Open().Read(key_path_, name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string TCustomHKEY::ReadString(std::string_view name) const { return TextOf(ReadValue(name)); }

std::string TCustomHKEY::ReadString(std::string_view name, std::string_view def) const {
  return ReadStringDefault(name, def, true);
}

std::string TCustomHKEY::ReadStringDefault(std::string_view name, std::string_view def, bool store_default) const {
  std::optional<RegValue> value = ReadValue(name);
  std::string text = TextOf(value);
  if (!text.empty() || def.empty()) return text;
  if (!value && store_default) {
    // Written under the hive's lock, so a value that appeared meanwhile wins.
    try {
      std::string path = BarePath(key_path_);
      Open().Update([&](RegKey& top) {
        RegKey& key = top.Create(path);
        if (!key.FindValue(name)) key.SetValue(name, RegValue::String(std::string(def)));
      });
    } catch (const std::exception&) {
      // A read never fails for want of a writable hive.
    }
  }
  return std::string(def);
}

namespace {

// The DWORD `name` of `key_path`, or `def`; a missing value of an existing
// key is created with `def`. Failures give `def`.
uint32_t ReadDword(Registry reg, const std::string& key_path, std::string_view name, uint32_t def) {
  try {
    std::optional<RegValue> value = reg.Read(key_path, name);
    if (value) return value->type == RegType::kDword ? static_cast<uint32_t>(value->number) : def;
    if (!reg.KeyExists(key_path)) return def;
    std::string path = BarePath(key_path);
    reg.Update([&](RegKey& top) {
      RegKey* key = top.Find(path);
      if (key && !key->FindValue(name)) key->SetValue(name, RegValue::Dword(def));
    });
  } catch (const std::exception&) {
  }
  return def;
}

}  // namespace

int TCustomHKEY::ReadInteger(std::string_view name, int def) const {
  return static_cast<int32_t>(ReadDword(Open(), key_path_, name, static_cast<uint32_t>(def)));
}

bool TCustomHKEY::ReadBool(std::string_view name, bool def) const {
  return ReadDword(Open(), key_path_, name, def ? 1 : 0) != 0;
}

std::string TCustomHKEY::ReadBinaryAsText(std::string_view name) const {
  std::optional<RegValue> value = ReadValue(name);
  if (!value || value->type != RegType::kBinary || value->bytes.size() > kMaxBinaryValue) return "";
  return std::string(value->bytes.begin(), value->bytes.end());
}

std::string TCustomHKEY::ReadFolder(std::string_view name) const { return WithTrailing(ReadString(name), '/'); }

void TCustomHKEY::WriteString(std::string_view name, std::string_view value) const {
  Open().Write(key_path_, name, RegValue::String(std::string(value)));
}

void TCustomHKEY::WriteInteger(std::string_view name, int value) const {
  Open().Write(key_path_, name, RegValue::Dword(static_cast<uint32_t>(value)));
}

void TCustomHKEY::WriteBool(std::string_view name, bool value) const {
  Open().Write(key_path_, name, RegValue::Dword(value ? 1 : 0));
}

void TCustomHKEY::WriteBinaryFromText(std::string_view name, std::string_view bytes) const {
  if (bytes.size() > kMaxBinaryValue) {
    throw EOvRegistry("El valor binario " + std::string(name) + " excede " + std::to_string(kMaxBinaryValue) +
                      " bytes");
  }
  Open().Write(key_path_, name, RegValue::Binary(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

std::vector<std::string> TCustomHKEY::SubKeyNames() const {
  try {
    return Open().SubKeyNames(key_path_);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> TCustomHKEY::ValueNames() const {
  try {
    return Open().ValueNames(key_path_);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<RegKey::NamedValue> TCustomHKEY::ReadValues() const {
  try {
    return Open().Values(key_path_);
  } catch (const std::exception&) {
    return {};
  }
}

bool TCustomHKEY::KeyExists() const {
  try {
    return Open().KeyExists(key_path_);
  } catch (const std::exception&) {
    return false;
  }
}

bool TCustomHKEY::ValueExists(std::string_view name) const { return ReadValue(name).has_value(); }

// ---- Installation keys -----------------------------------------------------

THKEY_CustomInstallKey::THKEY_CustomInstallKey(RootKey root, std::string root_path, std::string key,
                                               std::string login)
    : TCustomHKEY(root, std::move(root_path), std::move(login)), key_(std::move(key)) {
  SetKeyPath(RootPath() + key_ + "\\");
}

THKEY_DravoConfig::THKEY_DravoConfig(RootKey root, std::string root_path, std::string key, std::string login)
    : THKEY_CustomInstallKey(root, std::move(root_path), std::move(key), std::move(login)) {}

THKEY_VelmoConfig::THKEY_VelmoConfig(RootKey root, std::string root_path, std::string key, std::string login)
    : THKEY_CustomInstallKey(root, std::move(root_path), std::move(key), std::move(login)) {}

THKEY_VelmoConfig_Client& THKEY_VelmoConfig::Client() {
  if (!client_) {
    auto client = std::make_unique<THKEY_VelmoConfig_Client>(Root(), RootPath(), Key(), Login());
    if (!client->KeyExists()) throw EOvRegistry(NotFound(KeyPath() + "Client"));
    client_ = std::move(client);
  }
  return *client_;
}

// ---- Client ----------------------------------------------------------------

THKEY_VelmoConfig_Client::THKEY_VelmoConfig_Client(RootKey root, std::string root_path, std::string key,
                                                   std::string login)
    : THKEY_CustomInstallKey(root, std::move(root_path), std::move(key), std::move(login)) {
  SetKeyPath(KeyPath() + "Client\\");
}

std::string THKEY_VelmoConfig_Client::DataCompList() const { return ReadString("DataCompList", DataCompName()); }

std::string THKEY_VelmoConfig_Client::LookUpCompName() const {
  return UniqueConnection() ? DataCompName() : ReadString("LookUpCompName", DataCompName());
}

std::string THKEY_VelmoConfig_Client::LookUpCompList() const {
  return UniqueConnection() ? DataCompList() : ReadString("LookUpCompList", DataCompList());
}

std::string THKEY_VelmoConfig_Client::ReportCompName() const {
  return UniqueConnection() ? DataCompName() : ReadString("ReportCompName", DataCompName());
}

std::string THKEY_VelmoConfig_Client::ReportCompList() const {
  return UniqueConnection() ? DataCompList() : ReadString("ReportCompList", DataCompList());
}

std::string THKEY_VelmoConfig_Client::WorkingDir() const {
  std::string system_dir = SystemDir();
  return WithTrailing(ReadStringDefault("WorkingDir", system_dir + "Wrk/", !system_dir.empty()), '/');
}

int THKEY_VelmoConfig_Client::LookUpConnType() const {
  return UniqueConnection() ? DataConnType() : ReadInteger("LookUpConnType", 2);
}

int THKEY_VelmoConfig_Client::LookUpTimeout() const {
  return UniqueConnection() ? DataTimeout() : ReadInteger("LookUpTimeout", 60000);
}

int THKEY_VelmoConfig_Client::ReportConnType() const {
  return UniqueConnection() ? DataConnType() : ReadInteger("ReportConnType", 2);
}

int THKEY_VelmoConfig_Client::ReportTimeout() const {
  return UniqueConnection() ? DataTimeout() : ReadInteger("ReportTimeout", 60000);
}

int THKEY_VelmoConfig_Client::LookupPort() const {
  return UniqueConnection() ? DataPort() : ReadInteger("LookupPort", 2006);
}

int THKEY_VelmoConfig_Client::ReportPort() const {
  return UniqueConnection() ? DataPort() : ReadInteger("ReportPort", 2006);
}

THKEY_VelmoConfig_Client_ExportOptions& THKEY_VelmoConfig_Client::ExportOptions() {
  if (!export_options_) {
    export_options_ = std::make_unique<THKEY_VelmoConfig_Client_ExportOptions>(Root(), RootPath(), Key(), Login());
  }
  return *export_options_;
}

// ---- Export options --------------------------------------------------------

THKEY_VelmoConfig_Client_ExportOptions::THKEY_VelmoConfig_Client_ExportOptions(RootKey root, std::string root_path,
                                                                               std::string key, std::string login)
    : THKEY_CustomInstallKey(root, std::move(root_path), std::move(key), std::move(login)) {
  SetKeyPath(KeyPath() + "Client\\ExportOptions\\");
  for (std::string& name : SubKeyNames()) options_.push_back(TExportOption{std::move(name)});
}

const TExportOption* THKEY_VelmoConfig_Client_ExportOptions::Option(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &options_[static_cast<size_t>(index)];
}

int THKEY_VelmoConfig_Client_ExportOptions::Add(std::string_view class_name) {
  if (!IsSingleKeyName(class_name)) throw EOvRegistry("Nombre de clase inválido: " + std::string(class_name));
  for (const TExportOption& option : options_) {
    if (EqualsNoCase(option.ClassName, class_name)) return -1;
  }
  options_.push_back(TExportOption{std::string(class_name)});
  try {
    Synchronize();
  } catch (...) {
    // The list keeps matching what the registry holds.
    options_.pop_back();
    throw;
  }
  return Count() - 1;
}

void THKEY_VelmoConfig_Client_ExportOptions::Synchronize() const {
  std::string path = BarePath(KeyPath());
  Open().Update([&](RegKey& top) {
    RegKey& key = top.Create(path);
    for (const std::string& name : key.ChildNames()) {
      bool wanted = std::any_of(options_.begin(), options_.end(),
                                [&](const TExportOption& o) { return EqualsNoCase(o.ClassName, name); });
      if (!wanted) key.RemoveChild(name);
    }
    for (const TExportOption& option : options_) key.Child(option.ClassName);
  });
}

// ---- User key --------------------------------------------------------------

THKEY_Velmo_User::THKEY_Velmo_User(RootKey root, std::string root_path, std::string key, std::string login)
    : THKEY_CustomInstallKey(root, std::move(root_path), std::move(key), std::move(login)) {
  std::string dominios = KeyPath() + "Dominios";
  Registry reg = Open();
  reg.CreateKey(dominios);  // creates the user's key of the installation too
  std::vector<std::pair<std::string, std::string>> found;
  try {
    for (const std::string& name : reg.ValueNames(dominios)) {
      std::optional<RegValue> value = reg.Read(dominios, name);
      if (value && (value->type == RegType::kSz || value->type == RegType::kExpandSz)) {
        found.emplace_back(name, value->text);
      }
    }
  } catch (const std::exception&) {
    found.clear();
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return LessNoCase(a.first, b.first); });
  for (auto& [name, text] : found) dominios_.push_back(std::move(text));
}

// ---- Key lists -------------------------------------------------------------

THKEY_InstallKeys::THKEY_InstallKeys(RootKey root, std::string root_path, std::string login)
    : TCustomHKEY(root, std::move(root_path), std::move(login)), names_(SubKeyNames()) {
  std::stable_sort(names_.begin(), names_.end(), [](const std::string& a, const std::string& b) { return LessNoCase(a, b); });
  keys_.resize(names_.size());
}

int THKEY_InstallKeys::IndexOf(std::string_view key) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (EqualsNoCase(names_[i], key)) return static_cast<int>(i);
  }
  return -1;
}

THKEY_CustomInstallKey* THKEY_InstallKeys::Entry(int index) {
  if (index < 0 || index >= Count()) return nullptr;
  auto& slot = keys_[static_cast<size_t>(index)];
  if (!slot) slot = MakeKey(names_[static_cast<size_t>(index)]);
  return slot.get();
}

int THKEY_InstallKeys::Insert(std::string key) {
  auto at = std::lower_bound(names_.begin(), names_.end(), key,
                             [](const std::string& a, const std::string& b) { return LessNoCase(a, b); });
  auto index = at - names_.begin();
  names_.insert(at, std::move(key));
  keys_.insert(keys_.begin() + index, nullptr);
  return static_cast<int>(index);
}

THKEY_InstallKeys_LM_Velmo::THKEY_InstallKeys_LM_Velmo()
    : THKEY_InstallKeys(RootKey::kLocalMachine, std::string(kVelmoRootPath)) {}

THKEY_VelmoConfig* THKEY_InstallKeys_LM_Velmo::Key(std::string_view key) {
  int index = IndexOf(key);
  if (index < 0) throw EOvRegistry(NotFound(key));
  return static_cast<THKEY_VelmoConfig*>(Entry(index));
}

std::unique_ptr<THKEY_CustomInstallKey> THKEY_InstallKeys_LM_Velmo::MakeKey(const std::string& key) {
  auto made = std::make_unique<THKEY_VelmoConfig>(Root(), RootPath(), key, Login());
  if (!made->KeyExists()) return nullptr;
  return made;
}

THKEY_InstallKeys_LM_Dravo::THKEY_InstallKeys_LM_Dravo()
    : THKEY_InstallKeys(RootKey::kLocalMachine, std::string(kDravoRootPath)) {}

THKEY_DravoConfig* THKEY_InstallKeys_LM_Dravo::Key(std::string_view key) { return KeyAt(IndexOf(key)); }

THKEY_DravoConfig* THKEY_InstallKeys_LM_Dravo::KeyAt(int index) {
  return static_cast<THKEY_DravoConfig*>(Entry(index));
}

std::unique_ptr<THKEY_CustomInstallKey> THKEY_InstallKeys_LM_Dravo::MakeKey(const std::string& key) {
  auto made = std::make_unique<THKEY_DravoConfig>(Root(), RootPath(), key, Login());
  if (!made->KeyExists()) return nullptr;
  return made;
}

THKEY_InstallKeys_CU_Velmo::THKEY_InstallKeys_CU_Velmo(std::string login)
    : THKEY_InstallKeys(RootKey::kCurrentUser, std::string(kVelmoRootPath), std::move(login)) {}

THKEY_Velmo_User* THKEY_InstallKeys_CU_Velmo::Key(std::string_view key) {
  if (!IsSingleKeyName(key)) throw EOvRegistry(NotFound(key));
  int index = IndexOf(key);
  if (index < 0) index = Insert(std::string(key));
  return static_cast<THKEY_Velmo_User*>(Entry(index));
}

std::unique_ptr<THKEY_CustomInstallKey> THKEY_InstallKeys_CU_Velmo::MakeKey(const std::string& key) {
  return std::make_unique<THKEY_Velmo_User>(Root(), RootPath(), key, Login());
}

THKEY_InstallKeys_CU_Dravo::THKEY_InstallKeys_CU_Dravo(std::string login)
    : THKEY_InstallKeys(RootKey::kCurrentUser, std::string(kDravoRootPath), std::move(login)) {}

THKEY_CustomInstallKey* THKEY_InstallKeys_CU_Dravo::Key(std::string_view key) { return Entry(IndexOf(key)); }

std::unique_ptr<THKEY_CustomInstallKey> THKEY_InstallKeys_CU_Dravo::MakeKey(const std::string& key) {
  auto made = std::make_unique<THKEY_CustomInstallKey>(Root(), RootPath(), key, Login());
  if (!made->KeyExists()) return nullptr;
  return made;
}

// ---- TOvRegistry -----------------------------------------------------------

TOvRegistry::TOvRegistry(std::string login) : login_(std::move(login)) {}

THKEY_InstallKeys_LM_Velmo& TOvRegistry::Velmo() {
  if (!velmo_) velmo_ = std::make_unique<THKEY_InstallKeys_LM_Velmo>();
  return *velmo_;
}

THKEY_InstallKeys_LM_Dravo& TOvRegistry::Dravo() {
  if (!dravo_) dravo_ = std::make_unique<THKEY_InstallKeys_LM_Dravo>();
  return *dravo_;
}

THKEY_InstallKeys_CU_Velmo& TOvRegistry::CurrentUserVelmo() {
  if (!cu_velmo_) cu_velmo_ = std::make_unique<THKEY_InstallKeys_CU_Velmo>(login_);
  return *cu_velmo_;
}

THKEY_InstallKeys_CU_Dravo& TOvRegistry::CurrentUserDravo() {
  if (!cu_dravo_) cu_dravo_ = std::make_unique<THKEY_InstallKeys_CU_Dravo>(login_);
  return *cu_dravo_;
}

TOvRegistry& OvRegistry() {
  static TOvRegistry instance;
  return instance;
}

}  // namespace orvex
