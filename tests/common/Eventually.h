// Polling for state another thread sets after the event a test waited for.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessil::test {

// Polls pred every millisecond until it holds; false when it still fails at the limit.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tessil::test
