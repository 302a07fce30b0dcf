// A wait for a state no event announces (a count another thread moves),
// bounded: it answers false once `limit` passes, so a test that would wait
// for ever fails instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace core_test {

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace core_test
