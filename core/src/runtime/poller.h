#pragma once

// Poller: the kernel's readiness queue behind one narrow interface (epoll on Linux in
// poller_epoll.cpp; a kqueue back end implements the same members).
//
// Interest is one-shot: a watched descriptor reports its token once, at the first readiness
// (readable, end of stream, hang-up or error), and then stays quiet until watched again.
// Several threads may wait at once; each report goes to exactly one of them.
// All members are thread-safe, never block except wait(), and never throw.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace ostrel::runtime::detail {

class Poller {
 public:
  // Opens the kernel queue and the wake-up channel, both close-on-exec.
  static Result<std::unique_ptr<Poller>, std::error_code> create() noexcept;

  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Arms (or re-arms, replacing the token) one report of `fd`'s readiness. The registration
  // lives until the descriptor's file is closed, so watching the same descriptor again costs
  // one call. Fails with the OS error (e.g. EBADF, or EPERM for a file
  // the kernel cannot poll).
  std::error_code watch(int fd, std::uint64_t token) noexcept;

  // Blocks until reports are available, wake() is called, or `timeout` passes (none: no
  // limit; zero: just looks). Writes up to tokens.size() tokens; returns how many.
  std::size_t wait(std::span<std::uint64_t> tokens,
                   std::optional<std::chrono::nanoseconds> timeout) noexcept;

  // Makes one current or future wait() return early.
  void wake() noexcept;

 private:
  Poller(UniqueFd queue_fd, UniqueFd wake_fd) noexcept
      : queue_fd_(std::move(queue_fd)), wake_fd_(std::move(wake_fd)) {}

  UniqueFd queue_fd_;
  UniqueFd wake_fd_;  // unset where the kernel queue has user events of its own
};

}  // namespace ostrel::runtime::detail
