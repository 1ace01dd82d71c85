// The service's secrets: the key file and the cipher.
#include "sysinfo/service/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/state_root.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex::test {
namespace {
namespace fs = std::filesystem;

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'B');

class SecretStoreTest : public ::testing::Test {
 protected:
  void WriteKeys(const std::string& text, mode_t mode = 0600) {
    WriteFile(SecretKeyFile(), text);
    chmod(SecretKeyFile().c_str(), mode);
  }
  TempRoot root_;
};

TEST_F(SecretStoreTest, KeyFileIsCreatedOncePrivateAndRandom) {
  EXPECT_TRUE(EnsureSecretKeyFile());
  struct stat st {};
  ASSERT_EQ(stat(SecretKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = ReadFile(SecretKeyFile());
  EXPECT_NO_THROW(ParseSecretKeys(first));
  EXPECT_FALSE(EnsureSecretKeyFile());  // an existing file is kept
  EXPECT_EQ(ReadFile(SecretKeyFile()), first);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(SecretKeyFile().parent_path()), fs::directory_iterator()), 1);

  fs::remove(SecretKeyFile());
  EXPECT_TRUE(EnsureSecretKeyFile());
  EXPECT_NE(ReadFile(SecretKeyFile()), first);
}

TEST_F(SecretStoreTest, RoundTripBoundToTheInstallation) {
  EnsureSecretKeyFile();
  std::string hex = CipherForInstallation("1001", "contraseña");
  EXPECT_EQ(hex.size(), 2 * (12 + std::string("contraseña").size() + 16));
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(CipherForInstallation("1001", "contraseña"), hex);  // a fresh nonce each time
  EXPECT_EQ(DecipherForInstallation("1001", hex), "contraseña");
  EXPECT_EQ(DecipherForInstallation("1001", ToLower(hex)), "contraseña");
  EXPECT_THROW(DecipherForInstallation("1002", hex), SecretError);
  std::string tampered = hex;
  tampered[30] = tampered[30] == '0' ? '1' : '0';
  EXPECT_THROW(DecipherForInstallation("1001", tampered), SecretError);
  EXPECT_EQ(DecipherForInstallation("1001", CipherForInstallation("1001", "")), "");
}

TEST_F(SecretStoreTest, InstallationKeysOverrideTheDefault) {
  WriteKeys("# claves\n\ndefault=" + kKeyA + "\n 1001 = " + kKeyB + "\n");
  SecretKeys keys = LoadSecretKeys();
  EXPECT_EQ(keys.For("1001")[0], 0xBB);
  EXPECT_EQ(keys.For("1002")[0], 0xAA);
  std::string for_1001 = CipherForInstallation("1001", "x");
  std::string bytes;
  ASSERT_TRUE(HexDecode(for_1001, bytes));
  EXPECT_EQ(DecipherWith(keys.For("1001"), "1001", bytes), "x");
  EXPECT_THROW(DecipherWith(keys.default_key, "1001", bytes), SecretError);
}

TEST_F(SecretStoreTest, BadKeyFilesAreRefusedWithoutTheirContent) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"1001=" + kKeyA + "\n", "Archivo de claves del servicio sin clave por defecto"},
      {"default=" + kKeyA + "\nsecreto-sin-igual\n", "Archivo de claves del servicio inválido en la línea 2"},
      {"default=" + kKeyA.substr(2) + "\n", "Archivo de claves del servicio inválido en la línea 1"},
      {"default=" + kKeyA.substr(1) + "g\n", "Archivo de claves del servicio inválido en la línea 1"},
      {"=" + kKeyA + "\n", "Archivo de claves del servicio inválido en la línea 1"},
  };
  for (const Case& c : cases) {
    WriteKeys(c.text);
    try {
      LoadSecretKeys();
      ADD_FAILURE() << c.text;
    } catch (const SecretError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(SecretStoreTest, KeyFileOpenToOthersIsRefused) {
  WriteKeys("default=" + kKeyA + "\n", 0640);
  try {
    LoadSecretKeys();
    ADD_FAILURE();
  } catch (const SecretError& e) {
    EXPECT_EQ(std::string(e.what()),
              "El archivo de claves del servicio " + SecretKeyFile().string() + " no es privado");
  }
  fs::remove(SecretKeyFile());
  EXPECT_THROW(CipherForInstallation("1001", "x"), SecretError);  // missing
}

// A pipe in the key file's place would hang the reading thread forever.
TEST_F(SecretStoreTest, APipeAtTheKeyFileIsRefusedAtOnce) {
  fs::create_directories(SecretKeyFile().parent_path());
  ASSERT_EQ(mkfifo(SecretKeyFile().c_str(), 0600), 0);
  try {
    LoadSecretKeys();
    ADD_FAILURE();
  } catch (const SecretError& e) {
    EXPECT_EQ(std::string(e.what()),
              "El archivo de claves del servicio " + SecretKeyFile().string() + " no es privado");
  }
}

TEST(HexTest, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0a\xff", 3)), "000AFF");
  std::string bytes;
  EXPECT_TRUE(HexDecode("000aFF", bytes));
  EXPECT_EQ(bytes, std::string("\x00\x0a\xff", 3));
  EXPECT_FALSE(HexDecode("ABC", bytes));
  EXPECT_FALSE(HexDecode("0G", bytes));
  EXPECT_TRUE(HexDecode("", bytes));
  EXPECT_EQ(bytes, "");
}

}  // namespace
}  // namespace orvex::test
