#pragma once

// Semaphore: a fair (FIFO) counting semaphore for tasks of any Runtime. One Semaphore may
// serve several runtimes at once and outlive them; each waiter is resumed on the runtime it
// waited on. All members are thread-safe and never throw; no lock is held while anyone runs.
//
//   std::optional<Semaphore::Permit> permit = co_await limit.acquire_until(deadline);

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/deadline.h"

namespace ostrel::runtime {

namespace detail {
class Scheduler;
}

class Semaphore {
 public:
  class Permit;
  class AcquireAwaiter;

  explicit Semaphore(std::size_t permits) noexcept : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits, blocking no thread, for a permit until `deadline`; waiters are served in the order
  // they asked. On every wake the permit is tried before the deadline is tested, so a permit
  // that is free when the deadline is found passed is still taken. Destroying the suspended
  // awaiter (task dropped at shutdown) leaves the queue and gives back a permit that was
  // granted but not yet taken. Must be awaited by a task on a Runtime worker (aborts
  // otherwise); awaited once.
  AcquireAwaiter acquire_until(Deadline deadline) noexcept;

  std::size_t available() const noexcept;  // free permits, for tests
  std::size_t queued() const noexcept;     // waiting tasks, for tests

 private:
  // A queued acquire; lives in the awaiter, in the waiting task's frame.
  struct Waiter {
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
    detail::Scheduler* scheduler = nullptr;
    std::uint64_t token = 0;
    bool queued = false;
    bool granted = false;
  };

  void release() noexcept;
  void release_locked() noexcept;
  void enqueue_locked(Waiter& waiter) noexcept;
  void unlink_locked(Waiter& waiter) noexcept;

  mutable std::mutex mutex_;
  std::size_t available_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// One permit; move-only; gives it back when destroyed (straight to the first waiter, if any).
class Semaphore::Permit {
 public:
  Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      if (semaphore_ != nullptr) semaphore_->release();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
  }
  ~Permit() {
    if (semaphore_ != nullptr) semaphore_->release();
  }

 private:
  friend class Semaphore;
  explicit Permit(Semaphore& semaphore) noexcept : semaphore_(&semaphore) {}

  Semaphore* semaphore_;
};

class [[nodiscard]] Semaphore::AcquireAwaiter {
 public:
  AcquireAwaiter(const AcquireAwaiter&) = delete;
  AcquireAwaiter& operator=(const AcquireAwaiter&) = delete;
  ~AcquireAwaiter();

  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  std::optional<Permit> await_resume() noexcept;

 private:
  friend class Semaphore;
  AcquireAwaiter(Semaphore& semaphore, Deadline deadline) noexcept
      : semaphore_(semaphore), deadline_(deadline) {}

  Semaphore& semaphore_;
  Deadline deadline_;
  Waiter waiter_;       // token != 0 while a wait is open
  bool taken_ = false;  // holds a permit that await_resume hands out
};

inline Semaphore::AcquireAwaiter Semaphore::acquire_until(Deadline deadline) noexcept {
  return AcquireAwaiter(*this, deadline);
}

}  // namespace ostrel::runtime
