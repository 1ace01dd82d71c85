// Small helpers every test folder shares: waiting for a condition with a
// bound, and an environment variable set for one scope.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orvex::test {

// Polls `condition` every 10 ms until it holds or `limit` has passed; the
// last answer of the condition. The limit is generous on purpose: a test
// waits for something that must happen, not for a deadline.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Sets (or, with std::nullopt, unsets) an environment variable while it
// lives, and puts back the value it had before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace orvex::test
