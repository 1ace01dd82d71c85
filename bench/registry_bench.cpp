// The registry with a machine hive of 200 installations: reading one value
// (and one of the user's hive), the first read of a process (parsing the
// hive), and writing one value.
#include <benchmark/benchmark.h>

#include "platform/registry.h"
#include "platform/state_root.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

constexpr int kInstallations = 200;

std::string KeyName(int i) { return std::to_string(1000 + i); }

void FillInstallation(RegKey& top, int i) {
  RegKey& velmo = top.Create("Software\\Orvex\\Velmo\\" + KeyName(i));
  const char* texts[] = {"Category", "Comp_UsarRoles", "Comp_UsuarioInteractivo", "CountryCode", "Description",
                         "DictionaryDomainID", "DictionaryName", "DictionaryServer", "DictionaryTypeDB",
                         "DictionaryUserName", "HLServer", "ServerVersion", "SystemDir", "SystemType",
                         "HotFixNumber"};
  for (const char* name : texts) velmo.SetValue(name, RegValue::String(std::string(name) + " de " + KeyName(i)));
  velmo.SetValue("SystemMode", RegValue::Dword(0));
  velmo.SetValue("Port", RegValue::Dword(2006));
  velmo.SetValue("ConnectionStream", RegValue::Binary(std::vector<uint8_t>(151, static_cast<uint8_t>(i))));

  RegKey& client = velmo.Child("Client");
  for (int v = 0; v < 14; ++v)
    client.SetValue("Texto" + std::to_string(v), RegValue::String("C:\\Orvex\\Cliente\\" + std::to_string(v)));
  for (int v = 0; v < 16; ++v) client.SetValue("Numero" + std::to_string(v), RegValue::Dword(60000 + v));
  client.SetValue("DataPort", RegValue::Dword(2006));

  RegKey& dravo = top.Create("Software\\Orvex\\Dravo2000\\Llaves\\" + KeyName(i));
  for (int v = 0; v < 26; ++v)
    dravo.SetValue("Valor" + std::to_string(v), RegValue::String("PRESENTE " + std::to_string(v)));
}

// One state root for the whole run, its machine hive filled once.
test::TempRoot& Machine() {
  static test::TempRoot* root = [] {
    auto* r = new test::TempRoot();
    Registry(RootKey::kLocalMachine).Update([](RegKey& top) {
      for (int i = 0; i < kInstallations; ++i) FillInstallation(top, i);
    });
    return r;
  }();
  return *root;
}

void BM_ReadOneValue(benchmark::State& state) {
  Machine();
  Registry hklm(RootKey::kLocalMachine);
  int i = 0;
  for (auto _ : state) {
    auto v = hklm.Read("Software\\Orvex\\Velmo\\" + KeyName(i++ % kInstallations) + "\\Client", "DataPort");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadOneValue);

void BM_ReadUserValue(benchmark::State& state) {
  Machine();
  Registry hkcu(RootKey::kCurrentUser);
  for (auto _ : state) {
    auto v = hkcu.Read("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "AppData");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadUserValue);

void BM_ParseHive(benchmark::State& state) {
  Machine();
  std::string text = test::ReadFile(MachineHivePath());
  for (auto _ : state) {
    auto entries = ParseRegFile(text);
    benchmark::DoNotOptimize(entries);
  }
  state.counters["hive_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseHive)->Unit(benchmark::kMillisecond);

void BM_WriteOneValue(benchmark::State& state) {
  Machine();
  Registry hklm(RootKey::kLocalMachine);
  uint32_t n = 0;
  for (auto _ : state) hklm.Write("Software\\Orvex\\Velmo\\1100\\Client", "DataTimeout", RegValue::Dword(++n));
}
BENCHMARK(BM_WriteOneValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex
