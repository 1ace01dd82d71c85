#include "tests/support/forked_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvex::test {
namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ReadOneByte(int fd) {
  char byte;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void RunChild(const std::function<std::string()>& take,
                           const std::function<void()>& leave, int gate, int report, int control) {
  if (gate >= 0) ReadOneByte(gate);
  std::string answer;
  try {
    answer = take();
  } catch (const std::exception& e) {
    answer = std::string("E") + e.what();
  }
  WriteAll(report, answer + "\n");
  ReadOneByte(control);
  leave();
  _exit(0);
}

}  // namespace

ForkedHolder::ForkedHolder(std::function<std::string()> take, std::function<void()> leave,
                           int gate) {
  int report[2], control[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(control, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(report[0]);
    close(control[1]);
    RunChild(take, leave, gate, report[1], control[0]);
  }
  close(report[1]);
  close(control[0]);
  report_ = report[0];
  control_ = control[1];
}

ForkedHolder::~ForkedHolder() {
  if (pid_ > 0) Kill();
  if (report_ >= 0) close(report_);
  if (control_ >= 0) close(control_);
}

const std::string& ForkedHolder::Report() {
  if (reported_) return report_text_;
  char c;
  for (;;) {
    ssize_t n = read(report_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    report_text_ += c;
  }
  reported_ = true;
  return report_text_;
}

int ForkedHolder::Leave() {
  if (pid_ <= 0) return -1;
  Report();
  close(control_);
  control_ = -1;
  return Reap();
}

void ForkedHolder::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap();
}

int ForkedHolder::Reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace orvex::test
