#pragma once

#include <cstddef>

#include "runtime/semaphore.h"

namespace ostrel {

inline constexpr std::size_t kGitProcessPermits = 8;

// The process-wide limit on concurrent gits: a fair semaphore of 8 permits shared by every
// read of every environment. Created on first use and never destroyed, so reads still
// running while the process exits never touch a dead object. Thread-safe.
runtime::Semaphore& git_process_limit();

}  // namespace ostrel
