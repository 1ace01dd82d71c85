// Comparing a file list of 10 000 files against the disk (the group walk of
// the version check: filter, resolve, and for each file its version note or
// its date), against the floor of opening each of the same files, reading the
// bytes the comparison needs (the first page for a version, the status for a
// date) and closing it, in the same run. Half the files are compared by
// version number, half by date; every file is current, so the walk visits all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/recordset.h"
#include "tests/support/version_file.h"
#include "update/uUpdate.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kFolders = 100;
constexpr size_t kFirstPage = 4096;

struct Fixture {
  fs::path root;
  std::vector<std::string> paths;
  std::vector<bool> by_version;
  Recordset list;

  Fixture() {
    char base[] = "/tmp/orvex-bench-compare-XXXXXX";
    root = mkdtemp(base);
    setenv("ORVEX_ROOT", root.c_str(), 1);
    list.AppendField("TipoGrupo", adVarWChar, 50);
    list.AppendField("DirectorioRaizCliente", adVarWChar, 50);
    list.AppendField("DirectorioCliente", adVarWChar, 50);
    list.AppendField("NombreArchivo", adVarWChar, 50);
    list.AppendField("TipoVerificacionVersion", adVarWChar, 20);
    list.AppendField("MinimaVersionSoportada", adVarWChar, 20);
    list.AppendField("MinimaFechaSoportada", adDate);
    const std::string versioned = test::VersionedElf("8.91.0.3");
    for (int i = 0; i < kFiles; ++i) {
      const std::string sub = "d" + std::to_string(i % kFolders);
      const std::string name = "Archivo" + std::to_string(i) + ".dll";
      const fs::path file = root / "app" / sub / name;
      fs::create_directories(file.parent_path());
      const bool version = i % 2 == 0;
      test::WriteVersionedFile(file, "8.91.0.3");
      paths.push_back(file.string());
      by_version.push_back(version);
      list.AppendRow({Variant::String("PlataformaCliente"),
                      Variant::String("OVAPLICATIONCLIENTFOLDER"), Variant::String(sub),
                      Variant::String(name), Variant::String(version ? "PorNumero" : "PorFecha"),
                      Variant::String("8.91.0.2"),
                      version ? Variant::Null() : Variant::Date(FechaArchivo(file.string()))});
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& Files() {
  static Fixture fixture;
  return fixture;
}

void BM_CompareFileListAgainstDisk(benchmark::State& state) {
  Fixture& f = Files();
  const std::string app = (f.root / "app").string();
  TFolderResolver resolve = [&](const std::string&) { return app; };
  for (auto _ : state) {
    bool current = CheckVersionTipoGrupo("PlataformaCliente", f.list, resolve);
    if (!current) state.SkipWithError("a file read as out of date");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CompareFileListAgainstDisk)->Unit(benchmark::kMillisecond);

void BM_FloorOpenReadClose(benchmark::State& state) {
  Fixture& f = Files();
  char page[kFirstPage];
  for (auto _ : state) {
    for (size_t i = 0; i < f.paths.size(); ++i) {
      int fd = open(f.paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (f.by_version[i]) {
        benchmark::DoNotOptimize(pread(fd, page, sizeof page, 0));
      } else {
        struct stat st {};
        benchmark::DoNotOptimize(fstat(fd, &st));
      }
      close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FloorOpenReadClose)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex
