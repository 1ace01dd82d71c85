#include "platform/app_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(AppWindowEndpoint, OnlyProcessIdsNameWindows) {
  const struct {
    int64_t handle;
    const char* endpoint;
  } cases[] = {
      {1, "app-1"},
      {4242, "app-4242"},
      {std::numeric_limits<pid_t>::max(), "app-2147483647"},
      {0, ""},
      {-1, ""},
      // A 32-bit handle sign-extended, and values no process id reaches.
      {static_cast<int32_t>(0x80000001u), ""},
      {int64_t{1} << 31, ""},
      {std::numeric_limits<int64_t>::max(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppWindowEndpoint(c.handle), c.endpoint) << c.handle;
}

class AppWindowTest : public ::testing::Test {
 protected:
  bool Serve(const std::function<bool()>& done) { return loop_->RunUntil(done, MainLoop::Clock::now() + 30s); }

  test::TempRoot root_;
  std::unique_ptr<MainLoop> loop_ = MakeHeadlessLoop();
};

TEST_F(AppWindowTest, QuitPostedToTheProgramsHandleReachesItsWindowOnly) {
  AppWindow window(*loop_);
  window.Open();
  EXPECT_EQ(window.Handle(), getpid());
  int quits = 0;
  window.OnQuit([&] { ++quits; });
  int others = 0;
  window.bus().Subscribe("DRAVO_APP_NOTIFICATION", [&](const BusMessage&) { ++others; });

  MessageBus server(*loop_);
  server.Open("server");
  EXPECT_TRUE(PostQuitToWindow(server, window.Handle()));
  ASSERT_TRUE(Serve([&] { return quits == 1; }));
  server.Broadcast("DRAVO_APP_NOTIFICATION", 3, 0);
  ASSERT_TRUE(Serve([&] { return others == 1; }));
  EXPECT_EQ(quits, 1);

  // No window for handle 0 or for a process that has none.
  EXPECT_FALSE(PostQuitToWindow(server, 0));
  EXPECT_FALSE(PostQuitToWindow(server, -5));
  EXPECT_FALSE(PostQuitToWindow(server, window.Handle() + 1));

  window.OnQuit(nullptr);
  EXPECT_TRUE(PostQuitToWindow(server, window.Handle()));
  server.Broadcast("DRAVO_APP_NOTIFICATION", 4, 0);
  ASSERT_TRUE(Serve([&] { return others == 2; }));
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace orvex
