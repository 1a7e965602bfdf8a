#include "runtime/wait.h"

#include <poll.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "runtime/scheduler.h"

namespace ostrel::runtime {

namespace {

// One look, without waiting, whether any descriptor is readable now.
bool any_readable_now(std::span<const int> fds) noexcept {
  if (fds.empty()) return false;
  std::vector<pollfd> polled;
  try {
    polled.reserve(fds.size());
  } catch (...) {
    return true;  // let the caller's own call find out
  }
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  if (poll(polled.data(), polled.size(), 0) < 0) return true;
  for (const pollfd& entry : polled) {
    if (entry.revents != 0) return true;
  }
  return false;
}

}  // namespace

ReadableWait::~ReadableWait() {
  if (token_ != 0) scheduler_->close_wait(token_);
}

bool ReadableWait::await_ready() noexcept {
  if (!deadline_ || Clock::now() < *deadline_) return false;
  result_ = any_readable_now(fds_) ? Wake::ready : Wake::deadline;
  return true;
}

bool ReadableWait::await_suspend(std::coroutine_handle<> handle) noexcept {
  scheduler_ = detail::Scheduler::current();
  if (scheduler_ == nullptr) std::abort();  // awaited off a runtime worker
  token_ = scheduler_->open_wait(handle, deadline_);
  for (int fd : fds_) {
    if (std::error_code error = scheduler_->watch(fd, token_)) {
      // Out of room: no report would ever come. Anything else (EBADF, EPERM for a file that
      // cannot be polled) is the caller's own call to find out, so it counts as readable.
      if (error == std::errc::not_enough_memory || error == std::errc::no_space_on_device) {
        error_ = error;
      }
      scheduler_->complete_wait(token_, Wake::ready);
      break;
    }
  }
  return scheduler_->finish_arming(token_);
}

Wake ReadableWait::await_resume() noexcept {
  if (token_ != 0) result_ = scheduler_->close_wait(std::exchange(token_, 0));
  return error_ ? Wake::failed : result_;
}

}  // namespace ostrel::runtime
