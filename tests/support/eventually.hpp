#pragma once
// Polls a condition until it holds or a generous deadline passes. The deadline only bounds how long
// a failing test hangs; a test never asserts on how fast something happened.

#include <chrono>
#include <thread>

namespace brivane_test {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace brivane_test
