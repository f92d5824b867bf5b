// Waiting on a condition in tests that run beside other work on a loaded machine: polls until
// the condition holds or a generous limit passes (JUV_TEST_WAIT_S seconds, 20 by default).
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace juv::test {

inline std::chrono::seconds wait_limit() {
  const char* s = std::getenv("JUV_TEST_WAIT_S");
  return std::chrono::seconds(s ? std::atoi(s) : 20);
}

template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + wait_limit();
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace juv::test
