// A local user made for one test and removed after it, for the tests that
// play another user against a root program (the tests run as root).
//
// When the test does not run as root or useradd is missing, Available() is
// false and SkipReason() says why; the test then calls GTEST_SKIP with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace orvex::test {

class ThrowawayUser {
 public:
  // Makes a user without a home folder and with a group of its own. `tag`
  // goes into the login name ("orvt<tag><n>"), lower-case letters only.
  explicit ThrowawayUser(const std::string& tag = "u");
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  static bool Available();
  static std::string SkipReason();

  bool ok() const { return ok_; }
  const std::string& login() const { return login_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `body` in a child process that has become this user (groups, gid,
  // uid, HOME unset); its answer is the child's exit status, or 128 + the
  // signal that ended it.
  int RunAs(const std::function<int()>& body) const;

 private:
  bool ok_ = false;
  std::string login_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace orvex::test
