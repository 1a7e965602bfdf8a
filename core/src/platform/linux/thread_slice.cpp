#include "platform/thread_slice.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/kernel_features.h"
#include "platform/linux/sched_attr.h"

namespace ostrel::platform {
namespace {

// Set once a kernel has said no (EINVAL, E2BIG, ENOSYS, EPERM, or a filter's answer): it
// will say it again, so no other thread spends the calls.
std::atomic<bool> refused{false};

}  // namespace

void shorten_this_thread_slice(std::chrono::nanoseconds slice) noexcept {
  if (slice <= std::chrono::nanoseconds::zero() || !detail::kernel_features().custom_slices ||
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
  // The children (git) start with the system's slice: under EEVDF a short slice also means
  // early deadlines, and git's many preload threads would then win every pick over the
  // host's JavaScript thread. The nice value stays as it was.
  attr.size = sizeof attr;
  attr.sched_flags = detail::kSchedFlagResetOnFork;
  attr.sched_runtime = static_cast<std::uint64_t>(slice.count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    refused.store(true, std::memory_order_relaxed);
  }
}

}  // namespace ostrel::platform
