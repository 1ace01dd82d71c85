// Typed accessors over the registry trees of the installation keys.
//
// An installation has values in up to two trees: the management product's
// "\Software\Orvex\Dravo2000\Llaves\<key>\" and, when it runs on the
// platform, "\Software\Orvex\Velmo\<key>\" with its "Client" subkey. The
// update administrator also keeps per-user markers under the same paths in
// HKEY_CURRENT_USER.
//
// Every access opens the hive afresh, does one read or one write and lets go:
// only the key lists and the accessor objects are cached. Reads never throw
// (a missing or unreadable value gives the default) except the two look-ups
// that say so ("Llave <key> no encontrada", "Root inválido"); writes throw
// when the registry refuses them.
//
// Value types: strings are REG_SZ (REG_EXPAND_SZ is read too, unexpanded),
// integers REG_DWORD, booleans REG_DWORD 0/1, binary REG_BINARY. A value of
// another type than the one asked for is not interpreted: the read gives the
// default and leaves the value as it is (a string "1" is not a boolean).
//
// Folder values ("SystemDir", "ConfigDir", "WorkingDir"...) are read with a
// trailing "/" added, but an empty folder stays empty: it never becomes the
// file system's root.
//
// None of these classes is safe for use by two threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace orvex {

// The accessors' own refusals: a key that is not there, an empty root, a
// value that cannot be stored.
class EOvRegistry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest binary value the accessors write or read back.
inline constexpr size_t kMaxBinaryValue = 151;

inline constexpr std::string_view kVelmoRootPath = "\\Software\\Orvex\\Velmo\\";
inline constexpr std::string_view kDravoRootPath = "\\Software\\Orvex\\Dravo2000\\Llaves\\";

// One key of one root: the generic typed reads and writes of its values.
class TCustomHKEY {
 public:
  // `root_path` ends with "\" (one is added when missing); its key path is
  // the root path itself. `login` picks whose HKEY_CURRENT_USER is meant
  // (empty: the process's own). Throws EOvRegistry "Root inválido" when
  // `root_path` is empty.
  TCustomHKEY(RootKey root, std::string root_path, std::string login = "");
  virtual ~TCustomHKEY() = default;

  RootKey Root() const { return root_; }
  const std::string& RootPath() const { return root_path_; }
  // The key the values are read from, with a trailing "\".
  const std::string& KeyPath() const { return key_path_; }

  // The string value; empty when missing or not a string.
  std::string ReadString(std::string_view name) const;
  // As above; when the result is empty the default is returned, and written
  // (creating the key) when the value does not exist at all. An empty
  // default is no default.
  std::string ReadString(std::string_view name, std::string_view def) const;
  // The value when it exists as an integer; when it does not exist and the
  // key does, the default is written. Any failure gives the default.
  int ReadInteger(std::string_view name, int def) const;
  bool ReadBool(std::string_view name, bool def) const;
  // The bytes of a binary value of at most kMaxBinaryValue bytes, as a text
  // of the same length; empty when missing, longer or not binary.
  std::string ReadBinaryAsText(std::string_view name) const;

  // Writes create the key. They throw RegistryError when the hive cannot be
  // written; WriteBinaryFromText throws EOvRegistry "El valor binario <name>
  // excede 151 bytes" for a longer text, since it could never be read back.
  void WriteString(std::string_view name, std::string_view value) const;
  void WriteInteger(std::string_view name, int value) const;
  void WriteBool(std::string_view name, bool value) const;
  void WriteBinaryFromText(std::string_view name, std::string_view bytes) const;

  // Sorted without regard to case; empty when the key cannot be read.
  std::vector<std::string> SubKeyNames() const;
  // In the order they were written; empty when the key cannot be read.
  std::vector<std::string> ValueNames() const;
  bool KeyExists() const;
  bool ValueExists(std::string_view name) const;
  // The raw value, whatever its type; nothing when missing or unreadable.
  std::optional<RegValue> ReadValue(std::string_view name) const;
  // Every value with its name, in ValueNames' order, read with one look at
  // the key (cheaper than ReadValue for each name); empty when the key cannot
  // be read.
  std::vector<RegKey::NamedValue> ReadValues() const;

 protected:
  void SetKeyPath(std::string key_path) { key_path_ = std::move(key_path); }
  Registry Open() const { return Registry(root_, login_); }
  const std::string& Login() const { return login_; }
  // A folder value with its trailing "/" (empty stays empty).
  std::string ReadFolder(std::string_view name) const;
  // ReadString with a default that is returned always but written back only
  // when `store_default` holds.
  std::string ReadStringDefault(std::string_view name, std::string_view def, bool store_default) const;

 private:
  RootKey root_;
  std::string root_path_;
  std::string key_path_;
  std::string login_;
};

// The key of one installation: root path + key + "\".
class THKEY_CustomInstallKey : public TCustomHKEY {
 public:
  THKEY_CustomInstallKey(RootKey root, std::string root_path, std::string key, std::string login = "");

  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

// One management-product key (Dravo2000\Llaves\<key>): strings without
// defaults; the folders get a trailing "/".
class THKEY_DravoConfig : public THKEY_CustomInstallKey {
 public:
  THKEY_DravoConfig(RootKey root, std::string root_path, std::string key, std::string login = "");

  std::string CarpetaMenuInicioCliente() const { return ReadString("CarpetaMenuInicioCliente"); }
  std::string CarpetaMenuInicioServidor() const { return ReadString("CarpetaMenuInicioServidor"); }
  std::string Categoria() const { return ReadString("Categoria"); }
  // "PRESENTE" when the client part is installed on this machine.
  std::string Cliente() const { return ReadString("Cliente"); }
  std::string ClientISGUID() const { return ReadString("ClientISGUID"); }
  std::string ClientVersion() const { return ReadString("ClientVersion"); }
  std::string Comunes() const { return ReadString("Comunes"); }
  std::string ConfigDir() const { return ReadFolder("ConfigDir"); }
  std::string CountryCustomization() const { return ReadString("CountryCustomization"); }
  std::string Description() const { return ReadString("Description"); }
  std::string DirComunes() const { return ReadFolder("DirComunes"); }
  std::string HLMachine() const { return ReadString("HLMachine"); }
  // "S" for a single-user installation.
  std::string MonoUsuario() const { return ReadString("MonoUsuario"); }
  std::string NombreShareCarpetaInstaladorCliente() const { return ReadString("NombreShareCarpetaInstaladorCliente"); }
  std::string NombreShareCarpetaSistema() const { return ReadString("NombreShareCarpetaSistema"); }
  std::string NombreShareCarpetaUpdate() const { return ReadString("NombreShareCarpetaUpdate"); }
  std::string Plataforma() const { return ReadString("Plataforma"); }
  // "1", "2" or "3"; "3" means the installation runs on the platform.
  std::string PlataformaCliente() const { return ReadString("PlataformaCliente"); }
  // "VELMO" (any case) when the server runs on the platform.
  std::string PlataformaServer() const { return ReadString("PlataformaServer"); }
  std::string ServerGUID() const { return ReadString("ServerGUID"); }
  std::string ServersystemDir() const { return ReadFolder("ServersystemDir"); }
  std::string ServerVersion() const { return ReadString("ServerVersion"); }
  // "PRESENTE" when the server part is installed on this machine.
  std::string Servidor() const { return ReadString("Servidor"); }
  std::string SystemDir() const { return ReadFolder("SystemDir"); }
  std::string TipoSistema() const { return ReadString("TipoSistema"); }
  // Possibly several lines.
  std::string HotFixNumber() const { return ReadString("HotFixNumber"); }
};

// One export option of a client: the class name of an export object.
struct TExportOption {
  std::string ClassName;
};

// Velmo\<key>\Client\ExportOptions: one subkey per option, named by its
// class name, loaded at construction.
class THKEY_VelmoConfig_Client_ExportOptions : public THKEY_CustomInstallKey {
 public:
  THKEY_VelmoConfig_Client_ExportOptions(RootKey root, std::string root_path, std::string key,
                                         std::string login = "");

  int Count() const { return static_cast<int>(options_.size()); }
  // nullptr when `index` is out of range.
  const TExportOption* Option(int index) const;
  // -1 when the class is already an option (without regard to case);
  // otherwise appends it, synchronises the registry and returns its
  // position. Throws EOvRegistry "Nombre de clase inválido: <name>" for an
  // empty name or one holding "\" or a control character, and RegistryError
  // when the hive cannot be written.
  int Add(std::string_view class_name);
  // Makes the subkeys match the options: deletes every subkey that is no
  // option and creates one for every option, in one change of the hive.
  void Synchronize() const;

 private:
  std::vector<TExportOption> options_;
};

// Velmo\<key>\Client: the client's connection settings with their defaults.
// Where "UniqueConnection" is true, the lookup and report settings are not
// read: the data settings are returned instead.
class THKEY_VelmoConfig_Client : public THKEY_CustomInstallKey {
 public:
  THKEY_VelmoConfig_Client(RootKey root, std::string root_path, std::string key, std::string login = "");

  std::string DataCompName() const { return ReadString("DataCompName"); }
  std::string DataCompList() const;
  std::string LookUpCompName() const;
  std::string LookUpCompList() const;
  std::string ReportCompName() const;
  std::string ReportCompList() const;
  std::string ServerName() const { return ReadString("ServerName", "Velmo_ServerManager.VelmoSession"); }
  std::string ServerGUID() const { return ReadString("ServerGUID", "{6C7C52C4-623D-11D3-8D8C-00002161471E}"); }
  std::string SystemDir() const { return ReadFolder("SystemDir"); }
  // SystemDir + "Wrk/" when missing; stored back only when SystemDir is
  // known, so a missing SystemDir never pins a relative working folder.
  std::string WorkingDir() const;
  std::string Description() const { return ReadString("Description", "Dravo Velmo"); }
  std::string AdminApp() const { return ReadString("AdminApp"); }
  std::string SystemVersion() const { return ReadString("SystemVersion"); }
  std::string SystemType() const { return ReadString("SystemType"); }
  std::string CountryCode() const { return ReadString("CountryCode"); }
  std::string Category() const { return ReadString("Category"); }
  int DataConnType() const { return ReadInteger("DataConnType", 2); }
  int DataTimeout() const { return ReadInteger("DataTimeout", 60000); }
  int LookUpConnType() const;
  int LookUpTimeout() const;
  int ReportConnType() const;
  int ReportTimeout() const;
  int AuditEvents() const { return ReadInteger("AuditEvents", 7); }
  int DataPort() const { return ReadInteger("DataPort", 2006); }
  int LookupPort() const;
  int ReportPort() const;
  int UpdateExpress() const { return ReadInteger("UpdateExpress", 1); }
  bool UniqueConnection() const { return ReadBool("UniqueConnection", true); }
  bool StartUpLaunch() const { return ReadBool("StartUpLaunch", false); }
  bool CompressedComm() const { return ReadBool("CompressedComm", false); }
  bool AdminExist() const { return ReadBool("AdminExist", false); }
  bool DravoIniFromFile() const { return ReadBool("DravoIniFromFile", false); }

  // Created on first use; owned by this object.
  THKEY_VelmoConfig_Client_ExportOptions& ExportOptions();

 private:
  std::unique_ptr<THKEY_VelmoConfig_Client_ExportOptions> export_options_;
};

// One platform key (Velmo\<key>).
class THKEY_VelmoConfig : public THKEY_CustomInstallKey {
 public:
  THKEY_VelmoConfig(RootKey root, std::string root_path, std::string key, std::string login = "");

  std::string Category() const { return ReadString("Category"); }
  // "S" means yes.
  std::string Comp_UsarRoles() const { return ReadString("Comp_UsarRoles"); }
  std::string Comp_UsuarioInteractivo() const { return ReadString("Comp_UsuarioInteractivo"); }
  // The enciphered connection secret, as stored; never interpreted here.
  std::string ConnectionStream() const { return ReadBinaryAsText("ConnectionStream"); }
  std::string CountryCode() const { return ReadString("CountryCode"); }
  std::string Description() const { return ReadString("Description"); }
  std::string DictionaryDomainID() const { return ReadString("DictionaryDomainID"); }
  std::string DictionaryName() const { return ReadString("DictionaryName"); }
  std::string DictionaryServer() const { return ReadString("DictionaryServer"); }
  std::string DictionaryTypeDB() const { return ReadString("DictionaryTypeDB"); }
  std::string DictionaryUserName() const { return ReadString("DictionaryUserName"); }
  std::string HLServer() const { return ReadString("HLServer"); }
  std::string ServerVersion() const { return ReadString("ServerVersion"); }
  std::string SystemDir() const { return ReadFolder("SystemDir"); }
  int SystemMode() const { return ReadInteger("SystemMode", 0); }
  std::string SystemType() const { return ReadString("SystemType"); }
  int Port() const { return ReadInteger("Port", 2006); }
  std::string HotFixNumber() const { return ReadString("HotFixNumber"); }

  // The Client subkey's accessor, created on first use and owned by this
  // object. Throws EOvRegistry "Llave <key path>Client no encontrada" when
  // the subkey does not exist (the next call tries again).
  THKEY_VelmoConfig_Client& Client();

 private:
  std::unique_ptr<THKEY_VelmoConfig_Client> client_;
};

// A user's key of one installation in HKEY_CURRENT_USER\Software\Orvex\Velmo:
// construction creates its subkey "Dominios" when missing and loads the
// string values found there, ordered by their names without regard to case.
class THKEY_Velmo_User : public THKEY_CustomInstallKey {
 public:
  THKEY_Velmo_User(RootKey root, std::string root_path, std::string key, std::string login = "");

  const std::vector<std::string>& Dominios() const { return dominios_; }

 private:
  std::vector<std::string> dominios_;
};

// The installation keys below one root: the subkey names at construction,
// sorted without regard to case (an unreadable root gives an empty list),
// each with an accessor created on first look-up and owned by the list.
class THKEY_InstallKeys : public TCustomHKEY {
 public:
  THKEY_InstallKeys(RootKey root, std::string root_path, std::string login = "");

  const std::vector<std::string>& Names() const { return names_; }
  int Count() const { return static_cast<int>(names_.size()); }
  // Position of `key` without regard to case, or -1.
  int IndexOf(std::string_view key) const;

 protected:
  // The accessor at `index`, made by MakeKey on first use; nullptr when the
  // key's subkey cannot be opened (tried again on the next call).
  THKEY_CustomInstallKey* Entry(int index);
  // Inserts `key` in sorted order; returns its position.
  int Insert(std::string key);
  virtual std::unique_ptr<THKEY_CustomInstallKey> MakeKey(const std::string& key) = 0;

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<THKEY_CustomInstallKey>> keys_;
};

// HKEY_LOCAL_MACHINE\Software\Orvex\Velmo: the platform's installations.
class THKEY_InstallKeys_LM_Velmo : public THKEY_InstallKeys {
 public:
  THKEY_InstallKeys_LM_Velmo();
  // Throws EOvRegistry "Llave <key> no encontrada" when `key` is not in the
  // list; nullptr when its subkey cannot be opened.
  THKEY_VelmoConfig* Key(std::string_view key);

 protected:
  std::unique_ptr<THKEY_CustomInstallKey> MakeKey(const std::string& key) override;
};

// HKEY_LOCAL_MACHINE\Software\Orvex\Dravo2000\Llaves: the management
// product's installations.
class THKEY_InstallKeys_LM_Dravo : public THKEY_InstallKeys {
 public:
  THKEY_InstallKeys_LM_Dravo();
  // nullptr when `key` is not in the list or cannot be opened.
  THKEY_DravoConfig* Key(std::string_view key);
  // nullptr when `index` is out of range.
  THKEY_DravoConfig* KeyAt(int index);

 protected:
  std::unique_ptr<THKEY_CustomInstallKey> MakeKey(const std::string& key) override;
};

// HKEY_CURRENT_USER\Software\Orvex\Velmo of one user.
class THKEY_InstallKeys_CU_Velmo : public THKEY_InstallKeys {
 public:
  explicit THKEY_InstallKeys_CU_Velmo(std::string login = "");
  // A key not yet in the list is added; the user's key (and its "Dominios")
  // is created. Throws EOvRegistry "Llave <key> no encontrada" for a key
  // that cannot name a subkey (empty, or holding "\"), RegistryError when
  // the hive cannot be written.
  THKEY_Velmo_User* Key(std::string_view key);

 protected:
  std::unique_ptr<THKEY_CustomInstallKey> MakeKey(const std::string& key) override;
};

// HKEY_CURRENT_USER\Software\Orvex\Dravo2000\Llaves of one user.
class THKEY_InstallKeys_CU_Dravo : public THKEY_InstallKeys {
 public:
  explicit THKEY_InstallKeys_CU_Dravo(std::string login = "");
  // nullptr when `key` is not in the list or cannot be opened.
  THKEY_CustomInstallKey* Key(std::string_view key);

 protected:
  std::unique_ptr<THKEY_CustomInstallKey> MakeKey(const std::string& key) override;
};

// The lists of installation keys, each created on first request and kept
// for the life of the object: a new object sees keys installed since.
class TOvRegistry {
 public:
  // `login` picks the user of the current-user lists (empty: this process's).
  explicit TOvRegistry(std::string login = "");

  THKEY_InstallKeys_LM_Velmo& Velmo();
  THKEY_InstallKeys_LM_Dravo& Dravo();
  THKEY_InstallKeys_CU_Velmo& CurrentUserVelmo();
  THKEY_InstallKeys_CU_Dravo& CurrentUserDravo();

 private:
  std::string login_;
  std::unique_ptr<THKEY_InstallKeys_LM_Velmo> velmo_;
  std::unique_ptr<THKEY_InstallKeys_LM_Dravo> dravo_;
  std::unique_ptr<THKEY_InstallKeys_CU_Velmo> cu_velmo_;
  std::unique_ptr<THKEY_InstallKeys_CU_Dravo> cu_dravo_;
};

// The process-wide instance, alive from first use to the end of the process.
TOvRegistry& OvRegistry();

}  // namespace orvex
