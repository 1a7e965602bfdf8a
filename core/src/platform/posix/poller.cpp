// The portable poller: poll(2) over a table of one-shot interests, woken through a pipe.
//
// poll(2) has no registration: each wait polls a copy of the table taken as it starts. A
// descriptor watched while every other worker sleeps on an older copy would go unseen until
// one of them woke, so watch() then pokes one of them through the wake pipe to take a new
// copy. Two waiters may both see a descriptor ready; the table, taken under the lock, gives
// the report to the first of them only. A readiness seen before the descriptor was watched
// again is not reported: its owner may have read the data meanwhile (epoll checks afresh at
// each re-arm).

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "base/unique_fd.h"
#include "platform/files.h"
#include "platform/poller.h"

namespace ostrel::platform {

namespace {

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}

// poll(2) itself counts in milliseconds, rounded up: waking before the timer is due would
// only make the caller wait again. ppoll (most systems, POSIX.1-2024) takes the timeout to the
// nanosecond.
int poll_for(std::span<pollfd> fds, std::optional<std::chrono::nanoseconds> timeout) noexcept {
  const auto count = static_cast<nfds_t>(fds.size());
#if OSTREL_HAVE_PPOLL
  if (!timeout) return ::ppoll(fds.data(), count, nullptr, nullptr);
  const auto wait = std::max(*timeout, std::chrono::nanoseconds::zero());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(seconds.count());
  limit.tv_nsec = static_cast<long>((wait - seconds).count());
  return ::ppoll(fds.data(), count, &limit, nullptr);
#else
  int ms = -1;
  if (timeout) {
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    ms = rounded <= 0 ? 0 : rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
  }
  return ::poll(fds.data(), count, ms);
#endif
}

struct Interest {
  int fd;
  std::uint64_t token;
  std::uint64_t arming;  // which watch() armed it
};

class PollPoller final : public Poller {
 public:
  explicit PollPoller(Pipe wake) noexcept : wake_(std::move(wake)) {}

  std::error_code watch(int fd, std::uint64_t token) noexcept override {
    // epoll refuses a closed descriptor at once; so does this poller, rather than report it.
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    bool poke = false;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t arming = ++armings_;
      Interest* existing = find_locked(fd);
      if (existing != nullptr) {
        existing->token = token;
        existing->arming = arming;
      } else {
        try {
          interests_.push_back(Interest{fd, token, arming});
        } catch (const std::bad_alloc&) {
          return std::make_error_code(std::errc::not_enough_memory);
        }
      }
      if (blocked_ > 0 && !poke_pending_) poke = poke_pending_ = true;
    }
    if (poke) write_wake_byte();
    return {};
  }

  std::size_t wait(std::span<std::uint64_t> tokens,
                   std::optional<std::chrono::nanoseconds> timeout) noexcept override {
    thread_local std::vector<pollfd> polled;
    thread_local std::vector<std::uint64_t> armings;  // of each polled interest
    {
      std::lock_guard lock(mutex_);
      try {
        polled.resize(interests_.size() + 1);
        armings.resize(interests_.size() + 1);
      } catch (const std::bad_alloc&) {
        polled.resize(1);  // no room for a copy: wait for a wake or the timeout alone
      }
      polled[0] = pollfd{wake_.read_end.get(), POLLIN, 0};
      for (std::size_t i = 1; i < polled.size(); ++i) {
        polled[i] = pollfd{interests_[i - 1].fd, POLLIN, 0};
        armings[i] = interests_[i - 1].arming;
      }
      ++blocked_;
    }
    const int ready = poll_for(polled, timeout);
    std::lock_guard lock(mutex_);
    --blocked_;
    if (ready <= 0) return 0;  // timeout, or EINTR: the caller looks again
    if (polled[0].revents != 0) {
      char byte;
      (void)!::read(wake_.read_end.get(), &byte, 1);
      poke_pending_ = false;
    }
    std::size_t written = 0;
    for (std::size_t i = 1; i < polled.size() && written < tokens.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Interest* interest = find_locked(polled[i].fd);
      // Reported to another waiter, or watched again since the copy.
      if (interest == nullptr || interest->arming != armings[i]) continue;
      tokens[written++] = interest->token;
      *interest = interests_.back();
      interests_.pop_back();
    }
    return written;
  }

  void wake() noexcept override { write_wake_byte(); }

 private:
  Interest* find_locked(int fd) noexcept {
    for (Interest& interest : interests_) {
      if (interest.fd == fd) return &interest;
    }
    return nullptr;
  }

  // A full pipe already holds wakes enough: EAGAIN is ignored.
  void write_wake_byte() noexcept {
    const char byte = 1;
    (void)!::write(wake_.write_end.get(), &byte, 1);
  }

  Pipe wake_;  // both ends non-blocking; one byte per wake
  std::mutex mutex_;
  std::vector<Interest> interests_;  // armed, unreported; one per descriptor
  std::uint64_t armings_ = 0;
  unsigned blocked_ = 0;             // waiters inside poll(2)
  bool poke_pending_ = false;        // a byte is on its way to them
};

int set_non_blocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : errno;
}

}  // namespace

Result<std::unique_ptr<Poller>, std::error_code> Poller::create() noexcept {
  auto wake = make_pipe();
  if (!wake) return std::error_code(wake.error(), std::system_category());
  if (set_non_blocking(wake.value().read_end.get()) != 0 ||
      set_non_blocking(wake.value().write_end.get()) != 0) {
    return last_error();
  }
  std::unique_ptr<Poller> poller(new (std::nothrow) PollPoller(std::move(wake).value()));
  if (!poller) return std::make_error_code(std::errc::not_enough_memory);
  return poller;
}

}  // namespace ostrel::platform
