#include "sysinfo/protocol/sysinfo_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysinfo/protocol/sysinfo_server.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

TEST(SysInfoSettings, ParseCipherKey) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"7C3E9A0B52F4D16E8A0C3B97E5D21F4A", true},
      {"  7c3e9a0b52f4d16e8a0c3b97e5d21f4a ", true},
      {"7C3E9A0B52F4D16E8A0C3B97E5D21F4", false},    // 31 digits
      {"7C3E9A0B52F4D16E8A0C3B97E5D21F4AB", false},  // 33 digits
      {"7C3E9A0B52F4D16E8A0C3B97E5D21F4G", false},   // not hexadecimal
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCipherKey(c.text).has_value(), c.valid);
  }
  CipherKey key = *ParseCipherKey("7C3E9A0B52F4D16E8A0C3B97E5D21F4A");
  EXPECT_EQ(key[0], 0x7C);
  EXPECT_EQ(key[15], 0x4A);
}

TEST(SysInfoSettings, DefaultsWhenTheFileIsMissing) {
  test::TempRoot root;
  SysInfoSettings s = LoadSysInfoSettings(root / "Services.Ini", true);
  EXPECT_EQ(s.port, 9097);
  EXPECT_EQ(s.listen_address, "127.0.0.1");
  EXPECT_EQ(s.cipher_key, *ParseCipherKey("7C3E9A0B52F4D16E8A0C3B97E5D21F4A"));
  EXPECT_EQ(s.admin_group, "orvex");
  EXPECT_TRUE(s.problems.empty());
}

TEST(SysInfoSettings, ReadsTheSectionWithoutRegardToCase) {
  test::TempRoot root;
  test::WriteFile(root / "Services.Ini",
                  "[sysinfoservice]\r\nport = 19097\r\nLISTENADDRESS=::1\r\n"
                  "CipherKey=00112233445566778899aabbccddeeff\r\nAdminGroup=gestores\r\n");
  SysInfoSettings s = LoadSysInfoSettings(root / "Services.Ini", true);
  EXPECT_EQ(s.port, 19097);
  EXPECT_EQ(s.listen_address, "::1");
  EXPECT_EQ(s.cipher_key, *ParseCipherKey("00112233445566778899AABBCCDDEEFF"));
  EXPECT_EQ(s.admin_group, "gestores");
  EXPECT_TRUE(s.problems.empty());
}

TEST(SysInfoSettings, MalformedValuesTakeTheirDefaults) {
  test::TempRoot root;
  test::WriteFile(root / "Services.Ini",
                  "[SysInfoService]\nPort=70000\nListenAddress=localhost\n"
                  "CipherKey=SECRETO-MAL-ESCRITO\nAdminGroup=dos grupos\n");
  SysInfoSettings s = LoadSysInfoSettings(root / "Services.Ini", true);
  SysInfoSettings d = DefaultSysInfoSettings();
  EXPECT_EQ(s.port, d.port);
  EXPECT_EQ(s.listen_address, d.listen_address);
  EXPECT_EQ(s.cipher_key, d.cipher_key);
  EXPECT_EQ(s.admin_group, d.admin_group);
  const std::vector<std::string> expected = {
      "Services.Ini: el valor \"Port\" de [SysInfoService] no es válido; se usa 9097.",
      "Services.Ini: el valor \"ListenAddress\" de [SysInfoService] no es válido; se usa "
      "127.0.0.1.",
      "Services.Ini: el valor \"CipherKey\" de [SysInfoService] no es válido; se usa la clave "
      "predeterminada (deben ser 32 dígitos hexadecimales).",
      "Services.Ini: el valor \"AdminGroup\" de [SysInfoService] no es válido; se usa orvex.",
  };
  EXPECT_EQ(s.problems, expected);
  for (const std::string& p : s.problems) EXPECT_EQ(p.find("SECRETO"), std::string::npos);
}

// The limits callers are held to: each value read within its bounds, and one
// out of them (or not a number) keeps the default with a note.
TEST(SysInfoSettings, ConnectionLimits) {
  struct Case {
    std::string line;
    int timeout;
    size_t per_user, request_kb, in_flight_mb;
    bool noted;
  } cases[] = {
      {"", 5, 32, 1024, 64, false},
      {"RequestTimeout=2", 2, 32, 1024, 64, false},
      {"MaxConnectionsPerUser=8", 5, 8, 1024, 64, false},
      {"MaxRequestKB=64", 5, 32, 64, 64, false},
      {"BytesInFlightMB=16", 5, 32, 1024, 16, false},
      {"RequestTimeout=0", 5, 32, 1024, 64, true},
      {"RequestTimeout=cinco", 5, 32, 1024, 64, true},
      {"MaxConnectionsPerUser=-1", 5, 32, 1024, 64, true},
      {"MaxRequestKB=16385", 5, 32, 1024, 64, true},
      {"BytesInFlightMB=0", 5, 32, 1024, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::TempRoot root;
    test::WriteFile(root / "Services.Ini", "[SysInfoService]\n" + c.line + "\n");
    SysInfoSettings s = LoadSysInfoSettings(root / "Services.Ini", true);
    EXPECT_EQ(s.request_timeout_seconds, c.timeout);
    EXPECT_EQ(s.max_connections_per_user, c.per_user);
    EXPECT_EQ(s.max_request_kb, c.request_kb);
    EXPECT_EQ(s.bytes_in_flight_mb, c.in_flight_mb);
    EXPECT_EQ(s.problems.size(), c.noted ? 1u : 0u);
    SysInfoServerOptions options = ServerOptionsFrom(s);
    EXPECT_EQ(options.request_timeout, std::chrono::seconds(c.timeout));
    EXPECT_EQ(options.max_connections_per_user, c.per_user);
    EXPECT_EQ(options.max_request_size, c.request_kb * 1024);
    EXPECT_EQ(options.bytes_in_flight, c.in_flight_mb << 20);
  }
}

TEST(SysInfoSettings, ServiceIgnoresAFileOthersMayWrite) {
  test::TempRoot root;
  std::filesystem::path file = root / "Services.Ini";
  test::WriteFile(file, "[SysInfoService]\nListenAddress=0.0.0.0\nAdminGroup=users\n");
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  SysInfoSettings service = LoadSysInfoSettings(file, true);
  EXPECT_EQ(service.listen_address, "127.0.0.1");
  EXPECT_EQ(service.admin_group, "orvex");
  ASSERT_EQ(service.problems.size(), 1u);
  EXPECT_EQ(service.problems[0],
            "Se ignora " + file.string() +
                ": no pertenece a root ni al servicio, o pueden modificarlo otros usuarios.");
  // A client program reads it as it is.
  EXPECT_EQ(LoadSysInfoSettings(file, false).listen_address, "0.0.0.0");
}

// A file of another user is ignored by the service even when no one else may
// write it; a client program reads it.
TEST(SysInfoSettings, ServiceIgnoresAFileOfAnotherUser) {
  test::TempRoot root;
  std::filesystem::path file = root / "Services.Ini";
  test::WriteFile(file, "[SysInfoService]\nListenAddress=0.0.0.0\n");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  SysInfoSettings service = LoadSysInfoSettings(file, true);
  EXPECT_EQ(service.listen_address, "127.0.0.1");
  EXPECT_EQ(service.problems,
            std::vector<std::string>{"Se ignora " + file.string() +
                                     ": no pertenece a root ni al servicio, o pueden modificarlo "
                                     "otros usuarios."});
  EXPECT_EQ(LoadSysInfoSettings(file, false).listen_address, "0.0.0.0");
}

// A link in the file's place is never followed, by the service or by a
// client program: whoever can write the shared folder could aim it anywhere.
TEST(SysInfoSettings, LinkInTheFilesPlaceIsRefused) {
  test::TempRoot root;
  std::filesystem::path target = root / "elsewhere.ini";
  std::filesystem::path file = root / "Services.Ini";
  test::WriteFile(target, "[SysInfoService]\nListenAddress=0.0.0.0\nAdminGroup=users\n");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, file);
  SysInfoSettings service = LoadSysInfoSettings(file, true);
  EXPECT_EQ(service.listen_address, "127.0.0.1");
  EXPECT_EQ(service.admin_group, "orvex");
  EXPECT_EQ(service.problems,
            std::vector<std::string>{"Se ignora " + file.string() +
                                     ": no pertenece a root ni al servicio, o pueden modificarlo "
                                     "otros usuarios."});
  SysInfoSettings client = LoadSysInfoSettings(file, false);
  EXPECT_EQ(client.listen_address, "127.0.0.1");
  EXPECT_EQ(client.problems, std::vector<std::string>{"No fue posible leer " + file.string() +
                                                      ": es un enlace simbólico."});
}

// A pipe in the file's place neither stalls the reader nor is read.
TEST(SysInfoSettings, PipeInTheFilesPlaceIsRefused) {
  test::TempRoot root;
  std::filesystem::path file = root / "Services.Ini";
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(LoadSysInfoSettings(file, false).problems,
            std::vector<std::string>{"No fue posible leer " + file.string() +
                                     ": no es un archivo regular."});
  EXPECT_EQ(LoadSysInfoSettings(file, true).problems.size(), 1u);
}

TEST(SysInfoSettings, ReadsServicesIniOfTheDataFolder) {
  test::TempRoot root;
  test::WriteFile(root / "var/lib/Orvex/Services.Ini", "[SysInfoService]\nPort=9100\n");
  EXPECT_EQ(LoadSysInfoSettings(true).port, 9100);
}

}  // namespace
}  // namespace orvex
