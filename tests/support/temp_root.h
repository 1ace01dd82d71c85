// A state root of the test's own: a fresh folder under the system's temporary
// folder, set as ORVEX_ROOT for the life of the object and removed after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvex::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative
  std::filesystem::path operator/(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
  std::string previous_root_;
  bool had_previous_ = false;
};

// Writes `content` to `file`, creating its folders.
void WriteFile(const std::filesystem::path& file, const std::string& content);
// The whole content of `file`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with an argument vector (no shell), optional standard input
// and extra environment variables, and waits for it.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::map<std::string, std::string>& env = {});

// A TCP port on 127.0.0.1 that nobody listened on a moment ago, for a
// server a test starts.
uint16_t FreeLoopbackPort();
// Whether a server accepts connections on 127.0.0.1:`port` now.
bool LoopbackAccepts(uint16_t port);

// The full path of a program built into build/bin.
std::string BinPath(const std::string& program);

}  // namespace orvex::test
