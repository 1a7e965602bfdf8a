#pragma once

// Short turns on a CPU for threads that do a little work between waits. A thread that keeps
// its CPU for the kernel's whole slice (2.8 ms on a 15-CPU EEVDF machine) makes the host's
// JavaScript thread wait that long for a CPU when CPUs are few; with a short slice it gives
// way sooner and loses nothing, as it blocks long before its slice ends anyway.

#include <chrono>

namespace ostrel::platform {

// The slice the runtime's workers ask for.
inline constexpr std::chrono::nanoseconds kShortThreadSlice = std::chrono::microseconds(300);

// Asks the kernel to give the calling thread turns of about `slice` (the kernel clamps it to
// its range), keeping its policy and nice value; a thread under any policy but the default
// time-sharing one, or with a negative nice value, is left as it is, as is every thread for a
// zero slice. The processes the thread starts get the system's slice, not this one. Where the
// kernel has no custom slices, or refuses one, it does nothing, and no later call asks again.
// Thread-safe, never blocks, never throws.
void shorten_this_thread_slice(std::chrono::nanoseconds slice) noexcept;

}  // namespace ostrel::platform
