// POSIX has no event for a child's exit but SIGCHLD, which belongs to the host: the exit is
// found by try_reap() on a timer.

#include "platform/process.h"

namespace ostrel::platform {

Result<UniqueFd, int> open_exit_event(pid_t) noexcept {
  return UniqueFd();
}

}  // namespace ostrel::platform
