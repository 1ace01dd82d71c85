// The password on its way to the server and its check in memory, with real
// RSA keys made here.
#include "client/data/password_cipher.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

struct KeyPair {
  std::string public_pem;
  std::string private_pem;
};

std::string PemOf(EVP_PKEY* key, bool is_private) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (is_private) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio.get(), key);
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

KeyPair NewKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  return {PemOf(key.get(), false), PemOf(key.get(), true)};
}

TEST(SaltedPassword, MatchesOnlyTheSameTextExactly) {
  const TSaltedPassword kept("ana2026");
  struct Case {
    const char* given;
    bool matches;
  } cases[] = {
      {"ana2026", true}, {"ANA2026", false}, {"ana2026 ", false}, {"ana202", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(kept.Matches(c.given), c.matches) << c.given;
  }
  EXPECT_FALSE(TSaltedPassword().Matches(""));
  EXPECT_FALSE(TSaltedPassword().present());
}

// Every logon reads the key file again: a key replaced between two logons
// is the one the next password is encrypted under, and a file that holds
// no key is refused even after a good one was read.
TEST(ServerPublicKey, FollowsTheKeyFile) {
  test::TempRoot root;
  const std::filesystem::path file = root / kServerKeyFileName;
  const KeyPair first = NewKeyPair();
  const KeyPair second = NewKeyPair();

  test::WriteFile(file, first.public_pem);
  std::string sent = EncryptPassword(ReadServerPublicKey(root.path().string()), "ana2026");
  EXPECT_EQ(DecryptPassword(first.private_pem, sent), "ana2026");

  test::WriteFile(file, second.public_pem);
  sent = EncryptPassword(ReadServerPublicKey(root.path().string()), "ana2026");
  EXPECT_EQ(DecryptPassword(second.private_pem, sent), "ana2026");
  EXPECT_THROW(DecryptPassword(first.private_pem, sent), PasswordCipherError);

  test::WriteFile(file, "-----BEGIN PUBLIC KEY-----\nno\n-----END PUBLIC KEY-----\n");
  EXPECT_THROW(ReadServerPublicKey(root.path().string()), PasswordCipherError);
  EXPECT_THROW(EncryptPassword("no es una clave", "ana2026"), PasswordCipherError);
}

}  // namespace
}  // namespace orvex
