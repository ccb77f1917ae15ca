// Polling for a condition in tests, bounded in time.
#pragma once

#include <chrono>
#include <thread>

namespace tl::test {

// Polls `pred` every `interval` until it holds or `timeout` passes.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace tl::test
