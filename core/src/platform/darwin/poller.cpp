// The macOS poller: kqueue with one-shot read filters, woken through an EVFILT_USER event, or
// through a pipe where the kernel refuses that filter.

#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/unique_fd.h"
#include "platform/files.h"
#include "platform/poller.h"

namespace ostrel::platform {

namespace {

constexpr std::uintptr_t kWakeIdent = 0;

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

void* as_udata(std::uint64_t token) noexcept {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(token));
}

// Applies one change; with no room for events, a failed change comes back as -1 and errno.
std::error_code apply(int queue, const struct kevent& change) noexcept {
  return ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0 ? std::error_code() : last_error();
}

class KqueuePoller final : public Poller {
 public:
  // `wake_pipe` is empty when the EVFILT_USER event wakes.
  KqueuePoller(UniqueFd queue, Pipe wake_pipe) noexcept
      : queue_(std::move(queue)), wake_pipe_(std::move(wake_pipe)) {}

  std::error_code watch(int fd, std::uint64_t token) noexcept override {
    // EV_ADD on a knote still armed replaces its token; a fired one-shot knote is gone, and
    // is added anew.
    struct kevent change;
    EV_SET(&change, fd, EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, as_udata(token));
    return apply(queue_.get(), change);
  }

  std::size_t wait(std::span<std::uint64_t> tokens,
                   std::optional<std::chrono::nanoseconds> timeout) noexcept override {
    std::array<struct kevent, 64> events;
    const int capacity =
        static_cast<int>(tokens.size() < events.size() ? tokens.size() : events.size());
    timespec limit{};
    if (timeout && timeout->count() > 0) {
      // A day at most (the kernel refuses some larger values); the caller looks again.
      constexpr std::int64_t kDay = 86'400'000'000'000;
      const std::int64_t ns = timeout->count() < kDay ? timeout->count() : kDay;
      limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    const int count = ::kevent(queue_.get(), nullptr, 0, events.data(), capacity,
                               timeout ? &limit : nullptr);
    if (count <= 0) return 0;  // timeout, or EINTR: the caller looks again
    std::size_t written = 0;
    for (int i = 0; i < count; ++i) {
      const auto token = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(events[i].udata));
      if (token != kReservedToken) {
        tokens[written++] = token;
      } else if (wake_pipe_.read_end.valid()) {
        drain_wake_pipe();
      }
    }
    return written;
  }

  void wake() noexcept override {
    if (!wake_pipe_.write_end.valid()) {
      // EV_CLEAR resets the event when one waiter takes it, so each trigger rouses one.
      struct kevent trigger;
      EV_SET(&trigger, kWakeIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, as_udata(kReservedToken));
      (void)apply(queue_.get(), trigger);
      return;
    }
    // A full pipe holds an unread wake already.
    const char byte = 1;
    (void)!::write(wake_pipe_.write_end.get(), &byte, 1);
  }

 private:
  // The read end is edge-triggered (EV_CLEAR): emptied here so that it never fills, each new
  // byte is a new edge for one waiter.
  void drain_wake_pipe() noexcept {
    char bytes[64];
    while (::read(wake_pipe_.read_end.get(), bytes, sizeof bytes) > 0) {
    }
  }

  UniqueFd queue_;
  Pipe wake_pipe_;
};

Result<Pipe, std::error_code> make_wake_pipe(int queue) noexcept {
  Result<Pipe, int> made = make_pipe();
  if (!made.ok()) return std::error_code(made.error(), std::system_category());
  Pipe pipe = std::move(made).value();
  for (int fd : {pipe.read_end.get(), pipe.write_end.get()}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  }
  struct kevent change;
  EV_SET(&change, pipe.read_end.get(), EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0,
         as_udata(Poller::kReservedToken));
  if (std::error_code error = apply(queue, change)) return error;
  return pipe;
}

}  // namespace

Result<std::unique_ptr<Poller>, std::error_code> Poller::create() noexcept {
  // Not inherited across fork, but still kept from any exec.
  UniqueFd queue(::kqueue());
  if (!queue.valid() || ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC) != 0) return last_error();
  Pipe wake_pipe;
  struct kevent user;
  EV_SET(&user, kWakeIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, as_udata(kReservedToken));
  if (apply(queue.get(), user)) {
    Result<Pipe, std::error_code> made = make_wake_pipe(queue.get());
    if (!made.ok()) return made.error();
    wake_pipe = std::move(made).value();
  }
  std::unique_ptr<Poller> poller(new (std::nothrow)
                                     KqueuePoller(std::move(queue), std::move(wake_pipe)));
  if (!poller) return std::make_error_code(std::errc::not_enough_memory);
  return poller;
}

}  // namespace ostrel::platform
