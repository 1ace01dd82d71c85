#include "platform/main_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, PostsFromOtherThreadsTimersAndWatchesAllRun) {
  auto loop = MakeHeadlessLoop();
  std::vector<std::string> seen;
  std::thread poster([&] { loop->Post([&] { seen.push_back("post"); }); });
  poster.join();
  int ticks = 0;
  MainLoop::Id repeating = loop->StartTimer(
      5ms, [&] { ++ticks; }, true);
  MainLoop::Id stopped = loop->StartTimer(1ms, [&] { seen.push_back("stopped"); });
  loop->StopTimer(stopped);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  MainLoop::Id watch = 0;
  watch = loop->Watch(fds[0], MainLoop::kReadable, [&](uint32_t events) {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    seen.push_back(std::string("read ") + c);
    loop->Unwatch(watch);  // from inside its own handler
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);

  EXPECT_TRUE(
      loop->RunUntil([&] { return ticks >= 3 && seen.size() >= 2; }, MainLoop::Clock::now() + 10s));
  loop->StopTimer(repeating);
  EXPECT_EQ(seen, (std::vector<std::string>{"post", "read x"}));
  close(fds[0]);
  close(fds[1]);
}

TEST(MainLoop, AnExceptionHandlerTakesWhatHandlersThrowAndTheLoopGoesOn) {
  auto loop = MakeHeadlessLoop();
  std::vector<std::string> caught;
  loop->SetExceptionHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      caught.push_back(e.what());
    }
  });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  MainLoop::Id watch = loop->Watch(fds[0], MainLoop::kReadable, [&](uint32_t) {
    char c;
    [[maybe_unused]] ssize_t n = read(fds[0], &c, 1);
    throw std::runtime_error("vigilancia");
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop->Post([] { throw std::runtime_error("tarea"); });
  loop->StartTimer(1ms, [] { throw std::runtime_error("temporizador"); });
  bool after = false;
  loop->StartTimer(20ms, [&] { after = true; });
  EXPECT_TRUE(loop->RunUntil([&] { return after && caught.size() == 3; }, MainLoop::Clock::now() + 10s));
  std::sort(caught.begin(), caught.end());
  EXPECT_EQ(caught, (std::vector<std::string>{"tarea", "temporizador", "vigilancia"}));

  // Without a handler the exception leaves through the run, as before.
  loop->Unwatch(watch);
  loop->SetExceptionHandler(nullptr);
  loop->Post([] { throw std::runtime_error("sin manejador"); });
  EXPECT_THROW(loop->RunUntil([] { return false; }, MainLoop::Clock::now() + 10s), std::runtime_error);
  close(fds[0]);
  close(fds[1]);
}

TEST(MainLoop, ANestedRunServesEverythingAndTheOuterOneSeesItsConditionAfter) {
  auto loop = MakeHeadlessLoop();
  bool outer_done = false, inner_done = false;
  int depth_inside = 0;
  loop->Post([&] {
    // A handler that waits: everything else goes on meanwhile.
    loop->StartTimer(1ms, [&] { outer_done = true; });  // arrives during the inner wait
    loop->StartTimer(20ms, [&] {
      depth_inside = loop->Depth();
      inner_done = true;
    });
    loop->RunUntil([&] { return inner_done; });
  });
  EXPECT_TRUE(loop->RunUntil([&] { return outer_done; }, MainLoop::Clock::now() + 10s));
  EXPECT_TRUE(inner_done);
  EXPECT_EQ(depth_inside, 2);
  EXPECT_EQ(loop->Depth(), 0);
}

TEST(MainLoop, RunUntilGivesUpAtItsDeadline) {
  auto loop = MakeHeadlessLoop();
  auto start = MainLoop::Clock::now();
  EXPECT_FALSE(loop->RunUntil([] { return false; }, start + 50ms));
  EXPECT_GE(MainLoop::Clock::now() - start, 50ms);
}

TEST(MainLoop, EachThreadHasItsOwnLoopUnlessOneIsInstalled) {
  MainLoop* here = &ThisThreadLoop();
  MainLoop* there = nullptr;
  std::thread([&] { there = &ThisThreadLoop(); }).join();
  EXPECT_NE(here, there);
  auto installed = MakeHeadlessLoop();
  InstallThreadLoop(installed.get());
  EXPECT_EQ(&ThisThreadLoop(), installed.get());
  InstallThreadLoop(nullptr);
  EXPECT_EQ(&ThisThreadLoop(), here);
}

}  // namespace
}  // namespace orvex
