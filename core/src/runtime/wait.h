#pragma once

// Waiting for descriptors and time from a task on a Runtime.
//
//   Wake w = co_await wait_readable(fds, deadline);
//   co_await sleep_until(deadline);
//
// The wait suspends the task, blocking no thread, until one of `fds` is readable (data, end of
// stream, hang-up or error; a descriptor the kernel cannot poll, or an invalid one, counts as
// readable so that the caller's own call reports it) or `deadline` passes. An empty `fds`
// is a plain sleep; no deadline waits without limit. The task is resumed exactly once.
// Contract for callers:
// - The descriptors are non-blocking, and the caller tries its operation before waiting and
//   again after every wake, whatever the Wake says; only then does it test the deadline.
// - At most one wait per descriptor at a time (per runtime); the descriptors stay open until the
//   wait has ended. `fds` is read while suspending only.
// - A deadline that has already passed returns at once without suspending: Wake::ready if a
//   descriptor is readable right now, else Wake::deadline.
// - Wake::failed: the kernel had no room to register a descriptor (ENOMEM, ENOSPC: e.g.
//   fs.epoll.max_user_watches used up); error() says which. Waiting again would fail again,
//   so the caller gives up instead of looping. Name the wait to read it:
//     auto wait = wait_readable(fds, deadline);
//     if (co_await wait == Wake::failed) return wait.error();
// Must be awaited by a task running on a Runtime worker (aborts otherwise). Destroying the
// suspended task (at shutdown) removes the wait safely. Never throws; running out of memory
// while suspending terminates.

#include <coroutine>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "runtime/deadline.h"

namespace ostrel::runtime {

enum class Wake { ready, deadline, failed };

namespace detail {
class Scheduler;
}

class [[nodiscard]] ReadableWait {
 public:
  ReadableWait(std::span<const int> fds, std::optional<Deadline> deadline) noexcept
      : fds_(fds), deadline_(deadline) {}
  ReadableWait(const ReadableWait&) = delete;
  ReadableWait& operator=(const ReadableWait&) = delete;
  ~ReadableWait();

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  Wake await_resume() noexcept;

  // The registration's error after Wake::failed; empty otherwise.
  std::error_code error() const noexcept { return error_; }

 private:
  std::span<const int> fds_;
  std::optional<Deadline> deadline_;
  detail::Scheduler* scheduler_ = nullptr;
  std::uint64_t token_ = 0;  // the open wait; 0 when none
  Wake result_ = Wake::deadline;
  std::error_code error_;
};

inline ReadableWait wait_readable(std::span<const int> fds,
                                  std::optional<Deadline> deadline) noexcept {
  return ReadableWait(fds, deadline);
}

inline ReadableWait sleep_until(Deadline deadline) noexcept {
  return ReadableWait({}, deadline);
}

}  // namespace ostrel::runtime
