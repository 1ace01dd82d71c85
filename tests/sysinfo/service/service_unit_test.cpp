// The systemd unit that "OvSysInfo /install" writes confines the service:
// what it keeps is listed, and systemd's own judge rates it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "sysinfo/service/service_install.h"
#include "tests/support/temp_root.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

constexpr double kHighestExposure = 4.0;

// The lines the service needs, and the ones that take the rest away.
TEST(ServiceUnitTest, KeepsOnlyWhatTheServiceUses) {
  TempRoot root;
  const std::string unit = OvSysInfoUnitText("/opt/Orvex/bin/OvSysInfo");
  const char* lines[] = {
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_FOWNER CAP_DAC_READ_SEARCH "
      "CAP_KILL",
      "NoNewPrivileges=yes",
      "SystemCallFilter=@system-service @setuid @chown",
      "SystemCallArchitectures=native",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "PrivateTmp=yes",
      "ProtectSystem=full",
      "RestrictSUIDSGID=yes",
  };
  for (const char* line : lines) {
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                             << unit;
  }
  // Writable where ProtectSystem= freezes: the key file's folder and the
  // program's own (AUTOCOPYFILE replaces it); no list of installation folders.
  EXPECT_NE(unit.find("\nReadWritePaths=-" + (root / "etc/orvex").string() + " -/opt/Orvex/bin\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("ProtectSystem=strict"), std::string::npos);
}

// "systemd-analyze security" rates the unit 4.0 or lower.
TEST(ServiceUnitTest, SystemdRatesTheUnitLowExposure) {
  const char* analyzers[] = {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"};
  std::string analyze;
  for (const char* candidate : analyzers) {
    if (fs::exists(candidate)) analyze = candidate;
  }
  if (analyze.empty()) {
    GTEST_SKIP()
        << "systemd-analyze no está instalado (paquete systemd): no se puede calificar la unidad";
  }
  TempRoot root;
  const fs::path program = root / "opt/Orvex/OvSysInfo";
  WriteFile(program, "");
  fs::permissions(program, fs::perms(0755));
  const fs::path unit = root / "OvSysInfoService.service";
  WriteFile(unit, OvSysInfoUnitText(program));

  RunResult rated = test::Run({analyze, "security", "--offline=yes", "--no-pager", unit.string()});
  std::smatch found;
  const std::regex overall(
      R"(Overall exposure level for OvSysInfoService\.service: ([0-9]+\.[0-9]+))");
  ASSERT_TRUE(std::regex_search(rated.out, found, overall)) << rated.out << rated.err;
  EXPECT_LE(std::stod(found[1].str()), kHighestExposure) << rated.out;
}

}  // namespace
}  // namespace orvex::test
