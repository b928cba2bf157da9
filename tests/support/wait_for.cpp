#include "support/wait_for.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace lwtest {

bool WaitFor(const std::function<bool()>& ready, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::chrono::milliseconds step(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace lwtest
