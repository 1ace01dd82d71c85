// The text of the error a call raises, for tests that compare it.
#pragma once

#include <exception>
#include <string>

namespace orvex::test {

// What `call` raised (its what()), or "(sin error)" when it raised nothing.
template <class F>
std::string ErrorOf(F call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(sin error)";
}

}  // namespace orvex::test
