// One accepted log line through TLogFile (one look at the name for its inode
// and size, format, one append to the file kept open) against a plain
// open-append-close of the same bytes, in the same run. CPU time is the
// steadier figure on a shared machine; callgrind counts the instructions of
// each (the kernel's part is not counted there).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/uOvWriteToLog.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// A state root whose Log.Ini writes ltFail lines (the text file only) to <data>/Logs/Bench.log,
// with the default size limit.
struct LogRoot {
  LogRoot() {
    logs = (root / "var/lib/Orvex/Logs").string() + "/";
    orvex::test::WriteFile(root / "var/lib/Orvex/Log.Ini",
                           orvex::LogIniHelpText() + orvex::LogIniDefaultConfig(logs));
  }
  orvex::test::TempRoot root;
  std::string logs;
};

const std::string kText = "TKeyInfoLogOn.ConectarServidor";

void BM_LogFileWrite(benchmark::State& state) {
  LogRoot root;
  orvex::TLogFile log("Bench", "/opt/Orvex/Bench");
  log.Write(orvex::ltFail, kText);  // loads the configuration
  for (auto _ : state) {
    benchmark::DoNotOptimize(log.Write(orvex::ltFail, kText));
  }
}
BENCHMARK(BM_LogFileWrite);

void BM_PlainAppend(benchmark::State& state) {
  LogRoot root;
  fs::create_directories(root.logs);
  const std::string file = root.logs + "Plain.log";
  const std::string line = "2026/12/13 08:00:00:000 | #FALLA | " + kText + "\r\n";
  for (auto _ : state) {
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    close(fd);
  }
}
BENCHMARK(BM_PlainAppend);

}  // namespace
