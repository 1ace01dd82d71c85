// Running other programs: always with an argument vector (never through a
// shell), standard input from /dev/null, no descriptor of ours inherited, in a
// process group of their own so that a time-out ends the program and whatever
// it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// A program that could not be started (missing, not executable...).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpawnOptions {
  // Variables set in the child's environment (added, or replacing ours); the
  // rest of this process's environment is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // The folder the child starts in; empty: this process's.
  std::filesystem::path working_dir;
  // Collect standard output and error; when false both go to /dev/null.
  bool capture_output = true;
};

// One started program. The object owns the child: when it is destroyed while
// the child still runs, the child's process group is killed and the child
// reaped, so nothing outlives it by accident.
class Subprocess {
 public:
  // Output beyond this many bytes per stream is read and dropped.
  static constexpr size_t kMaxOutput = 1u << 20;

  // Starts argv[0] (a path, or a bare name looked up on PATH) with `argv`.
  // Throws SpawnError with the program and the reason when it cannot start.
  explicit Subprocess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the child to end, collecting its output on the
  // way. True when it has ended (then status() holds); false on time-out.
  bool Wait(std::chrono::milliseconds timeout);
  bool Ended() const { return ended_; }
  // Exit status, or 128 + the number of the signal that ended the child.
  int status() const { return status_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Sends `signal` to the child's process group. Does nothing once the child
  // has been reaped (its group id may then belong to someone else).
  void Kill(int signal = SIGKILL);

 private:
  struct Stream {
    int fd = -1;
    std::string* into = nullptr;
  };
  // Reads what one stream offers without blocking, at most `max_reads`
  // times; closes it at its end.
  void ReadAvailable(Stream& stream, int max_reads);
  bool TryReap();
  void CloseAll();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable when the child ends; -1 where the kernel has none
  Stream out_stream_, err_stream_;
  std::string out_, err_;
  bool ended_ = false;
  int status_ = -1;
};

struct ProgramResult {
  int status = -1;         // as Subprocess::status(); -1 after a time-out
  bool timed_out = false;  // the program was killed after the time-out
  std::string out;
  std::string err;
};

// Runs a program to its end. After `timeout` its process group is killed and
// the result says so. Throws SpawnError when it cannot start.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const SpawnOptions& options = {});

}  // namespace orvex
