#pragma once

// Poller: the system's readiness queue behind one narrow interface. Each back end implements
// it in its own folder (epoll in linux/, poll(2) in posix/, kqueue in darwin/).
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

#include "base/result.h"

namespace ostrel::platform {

class Poller {
 public:
  // Tokens are the caller's choice, but for this one, which the back ends keep for themselves.
  static constexpr std::uint64_t kReservedToken = UINT64_MAX;

  // Opens the queue and its wake-up channel, every descriptor close-on-exec. Fails with the
  // OS error.
  static Result<std::unique_ptr<Poller>, std::error_code> create() noexcept;

  virtual ~Poller() = default;

  // Arms (or re-arms, replacing the token) one report of `fd`'s readiness. Watching the same
  // descriptor again is cheap. Fails with the OS error where the system refuses the
  // descriptor (EBADF, EPERM for a file that cannot be polled, ENOMEM or ENOSPC when it has
  // no room left).
  virtual std::error_code watch(int fd, std::uint64_t token) noexcept = 0;

  // Blocks until reports are available, wake() is called, or `timeout` passes (none: no
  // limit; zero: just looks). Writes up to tokens.size() tokens; returns how many. May return
  // none early (an interrupted wait, a wake): the caller looks again.
  virtual std::size_t wait(std::span<std::uint64_t> tokens,
                           std::optional<std::chrono::nanoseconds> timeout) noexcept = 0;

  // Makes one current or future wait() return early.
  virtual void wake() noexcept = 0;

 protected:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
};

}  // namespace ostrel::platform
