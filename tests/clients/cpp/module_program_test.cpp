#include "clients/cpp/module_program.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(ModuleProgram, AQuitForItsWindowEndsItsWaitAndNotificationsArrive) {
  test::TempRoot root;
  std::unique_ptr<MainLoop> loop = MakeHeadlessLoop();
  ModuleProgram program(*loop);
  program.Open();
  std::vector<int64_t> codes;
  program.OnNotification([&](int64_t code) { codes.push_back(code); });
  int quits = 0;
  program.OnQuit([&] { ++quits; });

  MessageBus velmocli(*loop);
  velmocli.Open("velmocli");
  velmocli.Broadcast("DRAVO_APP_NOTIFICATION", 1834, 0);
  ASSERT_TRUE(loop->RunUntil([&] { return !codes.empty(); }, MainLoop::Clock::now() + 30s));
  EXPECT_EQ(codes, std::vector<int64_t>{1834});
  EXPECT_FALSE(program.QuitRequested());

  ASSERT_TRUE(PostQuitToWindow(velmocli, program.AppHandle()));
  program.RunUntilQuit();
  EXPECT_TRUE(program.QuitRequested());
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace orvex
