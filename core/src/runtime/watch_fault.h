#pragma once

// Test seam of the waits: registrations that fail as they do when the system has no room
// left (fs.epoll.max_user_watches used up), without using the room up. Tests set it; the
// scheduler asks it before each registration.

#include <system_error>

namespace ostrel::runtime::detail {

// The next `count` registrations, on any runtime, fail with `error` instead of registering
// anything. Thread-safe.
void fail_next_watches(int error, unsigned count) noexcept;

// The error the next registration must fail with, taking it; empty when none is set (one
// relaxed load). Thread-safe.
std::error_code take_watch_fault() noexcept;

}  // namespace ostrel::runtime::detail
