// A machine of the test's own for the information store: a fresh state root,
// its HKEY_LOCAL_MACHINE hive, the service's key file, and helpers that write
// installation keys the way the installation programs do.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/state_root.h"
#include "sysinfo/service/secret_store.h"
#include "sysinfo/service/uOvSysInfo.h"
#include "tests/support/temp_root.h"

namespace orvex::test {

inline const std::string kDravoTree = "Software\\Orvex\\Dravo2000\\Llaves\\";
inline const std::string kVelmoTree = "Software\\Orvex\\Velmo\\";

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    unsetenv("SESSIONNAME");
    unsetenv("WINSTATIONNAME");
    unsetenv("CommonProgramFiles");
    EnsureSecretKeyFile();
  }
  ~StoreTest() override { TOvSysInfo::SetRemoteDictionaryFetcher(nullptr); }

  std::string Root() const { return root_.path().string(); }
  // The machine-wide data folder, with its trailing "/".
  std::string DataFolder() const { return Root() + "/var/lib/Orvex/"; }

  void Dravo(const std::string& key, const std::string& name, const RegValue& value) {
    Put(kDravoTree + key, name, value);
  }
  void Velmo(const std::string& key, const std::string& name, const RegValue& value) {
    Put(kVelmoTree + key, name, value);
  }
  void VelmoClient(const std::string& key, const std::string& name, const RegValue& value) {
    Put(kVelmoTree + key + "\\Client", name, value);
  }
  // Writes at once, or, inside a batch, when the batch ends (one hive write
  // for a whole installation).
  void Put(const std::string& path, const std::string& name, const RegValue& value) {
    if (batching_) pending_.push_back({path, name, value});
    else hklm_.Write(path, name, value);
  }
  template <typename F>
  void Batch(F&& writes) {
    batching_ = true;
    writes();
    batching_ = false;
    hklm_.Update([&](RegKey& top) {
      for (const auto& p : pending_) top.Create(p.path).SetValue(p.name, p.value);
    });
    pending_.clear();
  }
  std::optional<RegValue> Read(const std::string& path, const std::string& name) const {
    return hklm_.Read(path, name);
  }
  static RegValue S(const std::string& text) { return RegValue::String(text); }
  static RegValue N(uint32_t n) { return RegValue::Dword(n); }

  // 1001: server and client on the platform, its dictionary on this machine.
  void InstallPlatform1001(const std::string& hl_server) { Batch([&] { Platform1001(hl_server); }); }
  void Platform1001(const std::string& hl_server) {
    Dravo("1001", "Servidor", S("PRESENTE"));
    Dravo("1001", "Cliente", S("Presente"));
    Dravo("1001", "PlataformaServer", S("Velmo"));
    Dravo("1001", "PlataformaCliente", S("3"));
    Dravo("1001", "ConfigDir", S("/cfg"));
    Dravo("1001", "Description", S("Empresa Uno"));
    Dravo("1001", "HLMachine", S("SRV1"));
    Dravo("1001", "MonoUsuario", S("S"));
    Dravo("1001", "ServersystemDir", S("/srv/sys"));
    Dravo("1001", "ServerVersion", S("5.1"));
    Dravo("1001", "SystemDir", S("/opt/sys/"));
    Dravo("1001", "TipoSistema", S("ERP"));
    Dravo("1001", "CountryCustomization", S("CL"));
    Dravo("1001", "ClientVersion", S("5.0"));
    Dravo("1001", "Categoria", S("A"));
    Velmo("1001", "HLServer", S(hl_server));
    Velmo("1001", "Category", S("Cat1"));
    Velmo("1001", "Comp_UsarRoles", S("s"));
    Velmo("1001", "Comp_UsuarioInteractivo", S("N"));
    Velmo("1001", "ConnectionStream", RegValue::Binary({0x01, 0xAB}));
    Velmo("1001", "CountryCode", S("56"));
    Velmo("1001", "Description", S("Velmo Uno"));
    Velmo("1001", "DictionaryDomainID", S("D1"));
    Velmo("1001", "DictionaryName", S("dic"));
    Velmo("1001", "DictionaryServer", S(Root() + "/dict.db"));
    Velmo("1001", "DictionaryTypeDB", S("SQLITE"));
    Velmo("1001", "DictionaryUserName", S("sa"));
    Velmo("1001", "HotFixNumber", S("H1\r\nH2"));
    Velmo("1001", "SystemMode", N(1));
    Velmo("1001", "ZExtra", N(7));
    Velmo("1001", "Binario", RegValue::Binary({0x05}));
    VelmoClient("1001", "DataCompName", S("SRV1"));
    VelmoClient("1001", "AuditEvents", N(7));
    VelmoClient("1001", "ExtraClient", S("x"));
  }

  // 1002: server and client of the management product only.
  void InstallOther1002() { Batch([&] { Other1002(); }); }
  void Other1002() {
    Dravo("1002", "Servidor", S("PRESENTE"));
    Dravo("1002", "Cliente", S("PRESENTE"));
    Dravo("1002", "PlataformaServer", S("DRAVO"));
    Dravo("1002", "PlataformaCliente", S("2"));
    Dravo("1002", "ConfigDir", S(Root() + "/cfg1002"));
    Dravo("1002", "Description", S("Empresa Dos"));
    Dravo("1002", "MonoUsuario", S("s"));
    Dravo("1002", "HotFixNumber", S("A\r\nB"));
  }

  // Lines of a data text, for readable failures.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        lines.push_back(text.substr(start) + "<no CRLF>");
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }

  struct PendingWrite {
    std::string path, name;
    RegValue value;
  };

  TempRoot root_;
  Registry hklm_{RootKey::kLocalMachine};
  bool batching_ = false;
  std::vector<PendingWrite> pending_;
};

}  // namespace orvex::test
