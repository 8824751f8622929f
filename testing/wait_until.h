#pragma once

// A wait on something outside the test (a server of its own starting or
// gone, a mount appearing): `done` asked every 250 ms until it holds or
// `seconds` have passed; whether it held at the last ask.

#include <chrono>
#include <functional>
#include <thread>

namespace Testing {

inline bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

}  // namespace Testing
