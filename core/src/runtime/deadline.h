#pragma once

// The clock every wait of the runtime is measured on.

#include <chrono>

namespace ostrel::runtime {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

}  // namespace ostrel::runtime
