// A forked child of the test that takes something the kernel ties to its
// process (a lock, a marker), reports one line about it, and keeps it until
// the test tells it to leave or kills it. The child shares the test's
// descriptors as fork leaves them, so a test forks its holders before it
// takes anything of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace orvex::test {

class ForkedHolder {
 public:
  // Forks a child that runs `take` and reports its answer (one line, without
  // line ends), then waits. When `gate` is a descriptor, the child first
  // reads one byte from it, so a test can release several children at once
  // by writing as many bytes. An exception of `take` is reported as "E" and
  // its what().
  ForkedHolder(std::function<std::string()> take, std::function<void()> leave, int gate = -1);
  // Kills the child when it still runs, and reaps it.
  ~ForkedHolder();
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;

  pid_t pid() const { return pid_; }
  // The child's report, waited for.
  const std::string& Report();
  // Lets the child run `leave` and end normally; waits for it. Its exit
  // status (0 when `leave` returned).
  int Leave();
  // Ends the child with SIGKILL (its `leave` does not run); waits for it.
  void Kill();

 private:
  int Reap();

  pid_t pid_ = -1;
  int report_ = -1;   // read end of the child's report
  int control_ = -1;  // write end: a byte, or its closing, sends the child away
  bool reported_ = false;
  std::string report_text_;
};

}  // namespace orvex::test
