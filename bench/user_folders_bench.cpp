// What the store's folder work for users costs, in-process, in a temporary
// state root: the installation's working folder made and judged level by
// level from a descriptor of the data folder, beside the path-based making
// it replaced (same run); and a user's CurrentUser.Ini read under that
// user's identity ("nobody"), beside the same read for a name with no local
// user (no identity switch).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "common/uOvApplication.h"
#include "platform/registry.h"
#include "sysinfo/service/secret_store.h"
#include "sysinfo/service/uOvSysInfo.h"
#include "sysinfo/service/user_folders.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

struct Machine {
  Machine() {
    Registry hklm(RootKey::kLocalMachine);
    const std::string dravo = "Software\\Orvex\\Dravo2000\\Llaves\\1001";
    hklm.Write(dravo, "Cliente", RegValue::String("PRESENTE"));
    hklm.Write(dravo, "PlataformaCliente", RegValue::String("2"));
    EnsureSecretKeyFile();
    chmod(root.path().c_str(), 0755);
  }
  test::TempRoot root;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_WorkingFolderByPath(benchmark::State& state) {
  TheMachine();
  for (auto _ : state) benchmark::DoNotOptimize(TOvApplication::GetCommonDataFolder("1001\\Wrk"));
}
BENCHMARK(BM_WorkingFolderByPath);

void BM_WorkingFolderByDescriptor(benchmark::State& state) {
  TheMachine();
  for (auto _ : state) benchmark::DoNotOptimize(MakeWorkingFolder("1001"));
}
BENCHMARK(BM_WorkingFolderByDescriptor);

void UserSettings(benchmark::State& state, const std::string& user) {
  TheMachine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(TOvSysInfo::GetClient("1001", user, TOvSysInfo::kUserSettings));
  }
}

void BM_UserSettingsAsTheUser(benchmark::State& state) { UserSettings(state, "NOBODY"); }
BENCHMARK(BM_UserSettingsAsTheUser);

void BM_UserSettingsWithoutSwitch(benchmark::State& state) { UserSettings(state, "SINUSUARIO"); }
BENCHMARK(BM_UserSettingsWithoutSwitch);

}  // namespace
}  // namespace orvex
