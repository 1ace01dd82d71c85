// MainLoop: the loop a program's main thread runs (its apartment). Every
// automation call of the program runs on it, one at a time; posted tasks,
// timers and descriptor watches are its only ways in.
//
// A call that must wait (an outgoing call to another program, the answer to
// a call back) waits in a nested run, RunUntil, which keeps serving every
// watch, timer and posted task, so other peers go on being answered while
// one is slow. Handlers may therefore run inside one another: a handler that
// waits must expect the state it looked at to change meanwhile.
//
// A synchronous call to the application server over TCP does not use this
// loop: it blocks the apartment for as long as the server takes (without a
// limit unless the connection's ReplyTimeout is set), as the platform's
// synchronous socket connection does.
//
// Thread rule: Post() may be called from any thread; everything else only
// from the loop's own thread. Handlers' exceptions leave through RunUntil,
// unless the program installed an exception handler: then each goes to it
// and the loop goes on with the next event.
// The headless implementation (MakeHeadlessLoop) is built on poll(); a
// windowed program installs its own implementation for its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orvex {

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  // Receives the events that happened (kReadable, kWritable; a hang-up or an
  // error on the descriptor is reported as both).
  using IoHandler = std::function<void(uint32_t events)>;
  using ExceptionHandler = std::function<void(std::exception_ptr)>;
  using Id = uint64_t;

  static constexpr uint32_t kReadable = 1;
  static constexpr uint32_t kWritable = 2;

  virtual ~MainLoop() = default;

  // Runs `task` on the loop's thread soon. Any thread.
  virtual void Post(Task task) = 0;
  // Runs `task` once after `delay` (again every `delay` when `repeat`).
  virtual Id StartTimer(std::chrono::milliseconds delay, Task task, bool repeat = false) = 0;
  // Stops a timer; an unknown or finished id is ignored.
  virtual void StopTimer(Id id) = 0;
  // Calls `handler` whenever `fd` is ready for `events` (0: none for now).
  virtual Id Watch(int fd, uint32_t events, IoHandler handler) = 0;
  virtual void SetWatchEvents(Id id, uint32_t events) = 0;
  // Ends a watch; safe from inside its own handler.
  virtual void Unwatch(Id id) = 0;
  // Serves events until `done()` is true (checked after every event) or
  // `deadline` passes; returns done(). May be nested.
  virtual bool RunUntil(const std::function<bool()>& done,
                        std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // How many RunUntil calls are running now on this loop.
  virtual int Depth() const = 0;
  // Where the exceptions of posted tasks, timers and watch handlers go from
  // now on (null: they leave through RunUntil, the default). The handler
  // itself must not throw.
  virtual void SetExceptionHandler(ExceptionHandler handler) = 0;
};

// A loop of our own on poll(), for programs and threads without windows.
std::unique_ptr<MainLoop> MakeHeadlessLoop();

// The loop of the calling thread: the one installed for it, or else a
// headless loop made on first use that lives as long as the thread.
MainLoop& ThisThreadLoop();
// Makes `loop` the calling thread's loop (null: back to the headless one).
// The caller keeps it alive while installed.
void InstallThreadLoop(MainLoop* loop);

}  // namespace orvex
