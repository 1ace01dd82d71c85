// Fetching a 100 MB archive over loopback HTTP with its published digest
// checked as it streams in (the connection of an update: digest file, then
// the archive into a fresh download folder), against the curl program
// fetching the same archive from the same server into the same folder, in the
// same run. Both are measured in real time: curl runs as a child.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/temp_root.h"
#include "update/digest.h"
#include "update/download_folder.h"
#include "update/udmConexion.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr size_t kArchiveSize = 100u << 20;
constexpr const char* kArchive = "paquete.zip";

struct Server {
  fs::path root;
  fs::path working;
  uint16_t port = 0;
  std::unique_ptr<Subprocess> http;

  Server() {
    char base[] = "/tmp/orvex-bench-fetch-XXXXXX";
    root = mkdtemp(base);
    setenv("ORVEX_ROOT", root.c_str(), 1);
    working = root / "work";
    fs::create_directories(root / "srv");
    fs::create_directories(working);
    std::string archive(kArchiveSize, '\0');
    for (size_t i = 0; i < archive.size(); ++i)
      archive[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::WriteFile(root / "srv" / kArchive, archive);
    Sha256Stream hash;
    hash.Update(archive.data(), archive.size());
    test::WriteFile(root / "srv" / (std::string(kArchive) + ".sha256"),
                    hash.HexDigest() + "  " + kArchive + "\n");
    port = test::FreeLoopbackPort();
    SpawnOptions quiet;
    quiet.capture_output = false;
    http = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(port),
                                 "--bind", "127.0.0.1", "--directory", (root / "srv").string()},
        quiet);
    for (int i = 0; i < 500 && !test::LoopbackAccepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Server() {
    http.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/" + kArchive; }
};

Server& TheServer() {
  static Server server;
  return server;
}

void BM_FetchWithDigestChecked(benchmark::State& state) {
  Server& server = TheServer();
  TdmConexion connection({"HTTP", "127.0.0.1:" + std::to_string(server.port), "", "", 0}, nullptr,
                         {});
  TArchivoPedido file;
  file.nombre_comp = kArchive;
  for (auto _ : state) {
    TDownloadFolder folder(server.working.string());
    connection.Descargar(file, folder);
  }
  state.SetBytesProcessed(state.iterations() * kArchiveSize);
}
BENCHMARK(BM_FetchWithDigestChecked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlFetch(benchmark::State& state) {
  Server& server = TheServer();
  const std::string out = (server.working / "curl.zip").string();
  for (auto _ : state) {
    ProgramResult result =
        RunProgram({"curl", "-sS", "-f", "-o", out, server.Url()}, std::chrono::minutes(5));
    if (result.status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kArchiveSize);
}
BENCHMARK(BM_CurlFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvex
