#include "client/session/velmocli_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

TEST(VelmoCliSettings, ReadsTheNotificationSettingsAndKeepsDefaultsForBadValues) {
  test::TempRoot root;
  const auto file = root / "Services.Ini";
  struct Case {
    std::string section;
    uint16_t port;
    std::string broadcast;
    size_t problems;
  };
  for (const Case& c : {
           Case{"", 2007, "192.168.255.255", 0},
           Case{"[VelmoCli]\nUdpPort=3007\nUdpBroadcastAddress=10.0.255.255\n", 3007, "10.0.255.255", 0},
           Case{"[VelmoCli]\nUdpPort=70000\nUdpBroadcastAddress=todos\n", 2007, "192.168.255.255", 2},
           Case{"[VelmoCli]\nUdpPort=12x\n", 2007, "192.168.255.255", 1},
       }) {
    test::WriteFile(file, "[SysInfoService]\nPort=9097\n" + c.section);
    chmod(file.c_str(), 0644);
    VelmoCliSettings s = LoadVelmoCliSettings(file);
    EXPECT_EQ(s.udp.port, c.port) << c.section;
    EXPECT_EQ(s.udp.broadcast_address, c.broadcast) << c.section;
    EXPECT_EQ(s.problems.size(), c.problems) << c.section;
  }
  // A file others may write is not believed.
  test::WriteFile(file, "[VelmoCli]\nUdpPort=3007\n");
  chmod(file.c_str(), 0666);
  VelmoCliSettings planted = LoadVelmoCliSettings(file);
  EXPECT_EQ(planted.udp.port, 2007);
  EXPECT_EQ(planted.problems.size(), 1u);
}

}  // namespace
}  // namespace orvex
