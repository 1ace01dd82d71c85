#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

// Where the kernel has no process descriptors, the wait polls this often.
constexpr int kReapPollMs = 10;
// Reads per stream while waiting: bounded, so that a program that writes
// without pause cannot hold the caller past its time-out.
constexpr int kReadsPerCall = 16;
// Reads per stream once the child has ended: all it left in the pipe, but not
// the endless output of a grandchild that kept the pipe.
constexpr int kReadsAfterEnd = static_cast<int>(Subprocess::kMaxOutput / 8192) + 16;

// A pipe whose ends both close on exec; the read end (ours) never blocks.
void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// This process's environment with `extra` set over it, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child starts with no blocked signals and every signal at its default
// action, whatever this process's threads have set up.
void ResetSignals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) throw SpawnError("No se indicó el programa a ejecutar");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  try {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_output) {
      MakePipe(out_pipe);
      MakePipe(err_pipe);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!options.working_dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    }
    // Descriptors another thread opened without close-on-exec stay ours too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    ResetSignals(attr);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = ChildEnvironment(options.env);
    std::vector<char*> arg_ptrs = PointerArray(args);
    std::vector<char*> env_ptrs = PointerArray(env);
    int rc = ::posix_spawnp(&pid_, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    if (rc != 0) {
      pid_ = -1;
      throw SpawnError("No fue posible ejecutar " + argv[0] + ": " + std::strerror(rc));
    }
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) CloseFd(*fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  out_stream_ = {out_pipe[0], &out_};
  err_stream_ = {err_pipe[0], &err_};
  pidfd_ = OpenPidFd(pid_);
}

Subprocess::~Subprocess() {
  if (!ended_ && pid_ > 0) {
    Kill(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseAll();
}

void Subprocess::CloseAll() {
  CloseFd(out_stream_.fd);
  CloseFd(err_stream_.fd);
  CloseFd(pidfd_);
}

void Subprocess::ReadAvailable(Stream& stream, int max_reads) {
  char buffer[8192];
  for (int reads = 0; stream.fd >= 0 && reads < max_reads; ++reads) {
    ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
    if (got > 0) {
      size_t room = kMaxOutput - std::min(kMaxOutput, stream.into->size());
      stream.into->append(buffer, std::min(room, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    CloseFd(stream.fd);  // end of the stream, or an error we cannot mend
  }
}

bool Subprocess::TryReap() {
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got != pid_) return false;
  ended_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (ended_) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (TryReap()) {
      // What the child wrote is in the pipes now; a grandchild that still
      // holds them open does not keep us waiting.
      ReadAvailable(out_stream_, kReadsAfterEnd);
      ReadAvailable(err_stream_, kReadsAfterEnd);
      CloseAll();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3];
    nfds_t n = 0;
    if (out_stream_.fd >= 0) fds[n++] = {out_stream_.fd, POLLIN, 0};
    if (err_stream_.fd >= 0) fds[n++] = {err_stream_.fd, POLLIN, 0};
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), pidfd_ >= 0 ? left.count() : kReapPollMs));
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) return false;
    ReadAvailable(out_stream_, kReadsPerCall);
    ReadAvailable(err_stream_, kReadsPerCall);
  }
}

void Subprocess::Kill(int signal) {
  if (ended_ || pid_ <= 0) return;
  if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const SpawnOptions& options) {
  Subprocess child(argv, options);
  ProgramResult result;
  if (child.Wait(timeout)) {
    result.status = child.status();
  } else {
    child.Kill(SIGKILL);
    child.Wait(std::chrono::seconds(5));
    result.timed_out = true;
  }
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace orvex
