#pragma once

// Threads that do a little work between waits, made to give way to the host's threads. A
// thread that keeps its CPU for the kernel's whole slice (2.8 ms on a 15-CPU EEVDF machine),
// or takes a CPU from the thread running there whenever it wakes, makes the host's JavaScript
// thread wait that long for a CPU when CPUs are few.

#include <chrono>

namespace ostrel::platform {

// The slice the runtime's workers ask for.
inline constexpr std::chrono::nanoseconds kShortThreadSlice = std::chrono::microseconds(300);

// Where the kernel has custom slices: the calling thread gets turns of about `slice` (the
// kernel clamps it to its range) and the batch policy, under which its wakeups no longer
// preempt the thread that has the CPU; its nice value stays. A thread under any policy but the
// default time-sharing one, or with a negative nice value, is left as it is, as is every
// thread for a zero slice. The processes it starts get the system's slice (and the batch
// policy). Where the kernel has no custom slices, or refuses the change, it does nothing, and
// no later call asks again. Thread-safe, never blocks, never throws.
void make_this_thread_give_way(std::chrono::nanoseconds slice) noexcept;

}  // namespace ostrel::platform
