// The Linux poller: epoll, woken through an eventfd.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "base/unique_fd.h"
#include "platform/poller.h"

namespace ostrel::platform {

namespace {

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

int timeout_ms(std::optional<std::chrono::nanoseconds> timeout) noexcept {
  if (!timeout) return -1;
  if (timeout->count() <= 0) return 0;
  // Round up: waking before the timer is due would only make the caller wait again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

class EpollPoller final : public Poller {
 public:
  EpollPoller(UniqueFd queue_fd, UniqueFd wake_fd) noexcept
      : queue_fd_(std::move(queue_fd)), wake_fd_(std::move(wake_fd)) {}

  std::error_code watch(int fd, std::uint64_t token) noexcept override {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = token;
    // Usually the descriptor is still registered from its previous wait: re-arm it in one call.
    if (epoll_ctl(queue_fd_.get(), EPOLL_CTL_MOD, fd, &event) == 0) return {};
    if (errno != ENOENT) return last_error();
    if (epoll_ctl(queue_fd_.get(), EPOLL_CTL_ADD, fd, &event) == 0) return {};
    // Another thread registered it in between.
    if (errno == EEXIST && epoll_ctl(queue_fd_.get(), EPOLL_CTL_MOD, fd, &event) == 0) return {};
    return last_error();
  }

  std::size_t wait(std::span<std::uint64_t> tokens,
                   std::optional<std::chrono::nanoseconds> timeout) noexcept override {
    std::array<epoll_event, 64> events;
    int capacity = static_cast<int>(tokens.size() < events.size() ? tokens.size() : events.size());
    int count = epoll_wait(queue_fd_.get(), events.data(), capacity, timeout_ms(timeout));
    if (count <= 0) return 0;  // timeout, or EINTR: the caller looks again
    std::size_t written = 0;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != kReservedToken) tokens[written++] = events[i].data.u64;
    }
    return written;
  }

  void wake() noexcept override {
    std::uint64_t one = 1;
    if (write(wake_fd_.get(), &one, sizeof one) == sizeof one) return;
    // EAGAIN: the counter is full (after 2^64 wakes); empty it and write again.
    std::uint64_t drained;
    if (read(wake_fd_.get(), &drained, sizeof drained) == sizeof drained) {
      (void)!write(wake_fd_.get(), &one, sizeof one);
    }
  }

 private:
  UniqueFd queue_fd_;
  UniqueFd wake_fd_;
};

}  // namespace

Result<std::unique_ptr<Poller>, std::error_code> Poller::create() noexcept {
  UniqueFd queue_fd(epoll_create1(EPOLL_CLOEXEC));
  if (!queue_fd.valid()) return last_error();
  UniqueFd wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.valid()) return last_error();
  // Edge-triggered and never drained: every write is one new edge, and an edge is delivered
  // to one waiter only, so wake() rouses one thread instead of all of them.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kReservedToken;
  if (epoll_ctl(queue_fd.get(), EPOLL_CTL_ADD, wake_fd.get(), &event) != 0) return last_error();
  std::unique_ptr<Poller> poller(new (std::nothrow)
                                     EpollPoller(std::move(queue_fd), std::move(wake_fd)));
  if (!poller) return std::make_error_code(std::errc::not_enough_memory);
  return poller;
}

}  // namespace ostrel::platform
