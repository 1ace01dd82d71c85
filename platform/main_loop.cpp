#include "platform/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvex {

namespace {

class HeadlessLoop : public MainLoop {
 public:
  HeadlessLoop() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      throw std::runtime_error(std::string("No se pudo crear el bucle principal (") +
                               std::strerror(errno) + ")");
    }
  }
  ~HeadlessLoop() override { close(wake_fd_); }

  void Post(Task task) override {
    {
      std::lock_guard lock(posted_mutex_);
      posted_.push_back(std::move(task));
      has_posted_.store(true, std::memory_order_release);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

  Id StartTimer(std::chrono::milliseconds delay, Task task, bool repeat) override {
    Id id = ++last_id_;
    timers_[id] = {Clock::now() + delay, delay, repeat, std::make_shared<Task>(std::move(task))};
    return id;
  }

  void StopTimer(Id id) override { timers_.erase(id); }

  Id Watch(int fd, uint32_t events, IoHandler handler) override {
    Id id = ++last_id_;
    watches_[id] = {fd, events, std::make_shared<IoHandler>(std::move(handler))};
    return id;
  }

  void SetWatchEvents(Id id, uint32_t events) override {
    auto it = watches_.find(id);
    if (it != watches_.end()) it->second.events = events;
  }

  void Unwatch(Id id) override { watches_.erase(id); }

  bool RunUntil(const std::function<bool()>& done,
                std::optional<Clock::time_point> deadline) override {
    ++depth_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    while (!done()) {
      if (deadline && Clock::now() >= *deadline) break;
      // Poll's own time-out ends a run whose deadline comes first.
      if (RunOnePosted()) continue;
      if (RunDueTimers(done)) continue;
      WaitAndDispatch(done, deadline);
    }
    return done();
  }

  int Depth() const override { return depth_; }

  void SetExceptionHandler(ExceptionHandler handler) override { on_exception_ = std::move(handler); }

 private:
  struct Timer {
    Clock::time_point due;
    std::chrono::milliseconds interval;
    bool repeat;
    std::shared_ptr<Task> task;
  };
  struct WatchEntry {
    int fd;
    uint32_t events;
    std::shared_ptr<IoHandler> handler;
  };

  bool RunOnePosted() {
    if (!has_posted_.load(std::memory_order_acquire)) return false;
    Task task;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return false;
      task = std::move(posted_.front());
      posted_.pop_front();
      has_posted_.store(!posted_.empty(), std::memory_order_release);
    }
    Guarded(task);
    return true;
  }

  // Runs a handler; its exception goes to the program's handler when there
  // is one, else on to the caller of RunUntil.
  template <class F>
  void Guarded(F&& handler) {
    if (!on_exception_) return handler();
    try {
      handler();
    } catch (...) {
      on_exception_(std::current_exception());
    }
  }

  // Runs the timers that are due, one at a time, re-checking `done` between
  // them; true when one ran.
  bool RunDueTimers(const std::function<bool()>& done) {
    if (timers_.empty()) return false;
    bool ran = false;
    for (;;) {
      Clock::time_point now = Clock::now();
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due)) {
          due = it;
        }
      }
      if (due == timers_.end()) return ran;
      std::shared_ptr<Task> task = due->second.task;
      if (due->second.repeat) {
        due->second.due = now + due->second.interval;
      } else {
        timers_.erase(due);
      }
      Guarded(*task);
      ran = true;
      if (done()) return true;
    }
  }

  int PollTimeoutMs(std::optional<Clock::time_point> deadline) const {
    std::optional<Clock::time_point> next = deadline;
    for (const auto& [id, timer] : timers_) {
      if (!next || timer.due < *next) next = timer.due;
    }
    if (!next) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 60 * 60 * 1000));
  }

  void WaitAndDispatch(const std::function<bool()>& done,
                       std::optional<Clock::time_point> deadline) {
    // Nested runs each need their own set, so the vectors are per call.
    std::vector<pollfd> fds;
    std::vector<Id> ids;
    fds.reserve(watches_.size() + 1);
    ids.reserve(watches_.size() + 1);
    fds.push_back({wake_fd_, POLLIN, 0});
    ids.push_back(0);
    for (const auto& [id, watch] : watches_) {
      short events = 0;
      if (watch.events & kReadable) events |= POLLIN;
      if (watch.events & kWritable) events |= POLLOUT;
      if (events == 0) continue;
      fds.push_back({watch.fd, events, 0});
      ids.push_back(id);
    }
    int ready = poll(fds.data(), fds.size(), PollTimeoutMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) return;
      throw std::runtime_error(std::string("Error esperando en el bucle principal (") +
                               std::strerror(errno) + ")");
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = watches_.find(ids[i]);
      if (it == watches_.end()) continue;  // ended by an earlier handler
      uint32_t events = 0;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) events |= kReadable;
      if (fds[i].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) events |= kWritable;
      events &= it->second.events | ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) ? 3u : 0u);
      if (events == 0) continue;
      std::shared_ptr<IoHandler> handler = it->second.handler;
      Guarded([&] { (*handler)(events); });
      if (done()) return;
    }
  }

  int wake_fd_ = -1;
  std::mutex posted_mutex_;
  std::deque<Task> posted_;
  std::atomic<bool> has_posted_{false};
  std::map<Id, Timer> timers_;
  std::map<Id, WatchEntry> watches_;
  Id last_id_ = 0;
  int depth_ = 0;
  ExceptionHandler on_exception_;
};

thread_local MainLoop* installed_loop = nullptr;

}  // namespace

std::unique_ptr<MainLoop> MakeHeadlessLoop() { return std::make_unique<HeadlessLoop>(); }

MainLoop& ThisThreadLoop() {
  if (installed_loop != nullptr) return *installed_loop;
  thread_local std::unique_ptr<MainLoop> own = MakeHeadlessLoop();
  return *own;
}

void InstallThreadLoop(MainLoop* loop) { installed_loop = loop; }

}  // namespace orvex
