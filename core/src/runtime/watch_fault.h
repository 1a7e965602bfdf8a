#pragma once

// Test seam of the poller: registrations that fail as they do when the kernel has no room
// left (fs.epoll.max_user_watches used up), without using the room up. Not for product code.

namespace ostrel::runtime::detail {

// The next `count` Poller::watch calls, of any poller, fail with `error` instead of
// registering anything. Thread-safe.
void fail_next_watches(int error, unsigned count) noexcept;

}  // namespace ostrel::runtime::detail
