#pragma once

// The kernel's struct sched_attr, which C libraries before glibc 2.41 do not declare, and
// whether the kernel takes a slice in it.

#include <cstdint>

namespace ostrel::platform::detail {

// Its first version (Linux 3.14), which every later kernel takes; the fields a later version
// adds (utilization clamps) are left to the kernel's defaults.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  // For a time-sharing thread, its slice in ns (Linux 6.12; 0 before, or for the default).
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48, "SCHED_ATTR_SIZE_VER0");

inline constexpr std::uint64_t kSchedFlagResetOnFork = 0x01;

// Whether the kernel has custom slices for time-sharing threads (Linux 6.12): probed once, on
// the first call, with sched_getattr, which opens nothing (the probe may run on a worker as it
// starts, beside a test that counts descriptors). Thread-safe, never throws.
bool custom_slices() noexcept;

}  // namespace ostrel::platform::detail
