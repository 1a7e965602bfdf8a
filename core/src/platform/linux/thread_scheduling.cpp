#include "platform/thread_scheduling.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/sched_attr.h"

namespace ostrel::platform {
namespace {

// Set once a kernel has said no (EINVAL, E2BIG, ENOSYS, EPERM, or a filter's answer): it
// will say it again, so no other thread spends the calls.
std::atomic<bool> refused{false};

}  // namespace

namespace detail {

bool custom_slices() noexcept {
  // Kernels with custom slices report a time-sharing thread's slice; older ones leave 0.
  static const bool present = [] {
    SchedAttr attr{};
    return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0 && attr.sched_runtime != 0;
  }();
  return present;
}

}  // namespace detail

void make_this_thread_give_way(std::chrono::nanoseconds slice) noexcept {
  if (slice <= std::chrono::nanoseconds::zero() || !detail::custom_slices() ||
      refused.load(std::memory_order_relaxed)) {
    return;
  }
  detail::SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
    refused.store(true, std::memory_order_relaxed);
    return;
  }
  // SCHED_BATCH, SCHED_IDLE, a real-time policy or a negative nice value was the host's
  // choice, and what its gits inherit: left alone. (A negative one would also be lost by the
  // children, below.)
  if (attr.sched_policy != SCHED_OTHER || attr.sched_nice < 0) return;
  // A short slice alone is not enough: under EEVDF it also means early deadlines, and a
  // waking thread with a shorter slice than the running one takes its CPU at once, the
  // JavaScript thread's included, which then queues behind everything else that is ready
  // (4 ms and more on 2 busy CPUs). A batch thread's wakeups preempt nobody.
  attr.sched_policy = SCHED_BATCH;
  attr.sched_runtime = static_cast<std::uint64_t>(slice.count());
  // The children (git) start with the system's slice: with the short one's early deadlines
  // git's preload threads (up to 20) would win every pick over the JavaScript thread. They
  // keep the batch policy, which costs git nothing measurable. The nice value stays.
  attr.size = sizeof attr;
  attr.sched_flags = detail::kSchedFlagResetOnFork;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    refused.store(true, std::memory_order_relaxed);
  }
}

}  // namespace ostrel::platform
