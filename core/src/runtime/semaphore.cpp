#include "runtime/semaphore.h"

#include <cstdlib>

#include "runtime/scheduler.h"

namespace ostrel::runtime {

std::size_t Semaphore::available() const noexcept {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::queued() const noexcept {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next) ++count;
  return count;
}

void Semaphore::release() noexcept {
  std::lock_guard lock(mutex_);
  release_locked();
}

void Semaphore::release_locked() noexcept {
  Waiter* first = head_;
  if (first == nullptr) {
    ++available_;
    return;
  }
  unlink_locked(*first);
  first->granted = true;
  // Still under our lock: the waiter's frame, and so its runtime, cannot go away before the
  // awaiter's destructor has taken this lock. The runtime only queues the task.
  first->scheduler->complete_wait(first->token, Wake::ready);
}

void Semaphore::enqueue_locked(Waiter& waiter) noexcept {
  waiter.previous = tail_;
  waiter.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  waiter.queued = true;
}

void Semaphore::unlink_locked(Waiter& waiter) noexcept {
  if (waiter.previous != nullptr) {
    waiter.previous->next = waiter.next;
  } else {
    head_ = waiter.next;
  }
  if (waiter.next != nullptr) {
    waiter.next->previous = waiter.previous;
  } else {
    tail_ = waiter.previous;
  }
  waiter.previous = waiter.next = nullptr;
  waiter.queued = false;
}

bool Semaphore::AcquireAwaiter::await_ready() noexcept {
  std::lock_guard lock(semaphore_.mutex_);
  if (semaphore_.head_ == nullptr && semaphore_.available_ > 0) {
    --semaphore_.available_;
    taken_ = true;
    return true;
  }
  // No permit and no time left: await_resume gives nullopt without suspending.
  return Clock::now() >= deadline_;
}

bool Semaphore::AcquireAwaiter::await_suspend(std::coroutine_handle<> handle) noexcept {
  detail::Scheduler* scheduler = detail::Scheduler::current();
  if (scheduler == nullptr) std::abort();  // awaited off a runtime worker
  // Open the wait before queueing, so that a grant arriving at once finds it.
  std::uint64_t token = scheduler->open_wait(handle, deadline_);
  {
    std::lock_guard lock(semaphore_.mutex_);
    if (semaphore_.head_ == nullptr && semaphore_.available_ > 0) {
      --semaphore_.available_;
      taken_ = true;
    } else {
      waiter_.scheduler = scheduler;
      waiter_.token = token;
      semaphore_.enqueue_locked(waiter_);
    }
  }
  if (taken_) {
    scheduler->close_wait(token);
    return false;
  }
  return scheduler->finish_arming(token);
}

std::optional<Semaphore::Permit> Semaphore::AcquireAwaiter::await_resume() noexcept {
  if (taken_) return Permit(semaphore_);
  if (waiter_.token == 0) return std::nullopt;  // the deadline had passed before waiting
  // A release may still read the queued waiter: its fields change under the lock only.
  waiter_.scheduler->close_wait(waiter_.token);
  std::lock_guard lock(semaphore_.mutex_);
  waiter_.token = 0;
  if (!waiter_.granted && waiter_.queued) {
    // The deadline came first. One more try, as long as nobody is queued ahead of us.
    bool first = waiter_.previous == nullptr;
    semaphore_.unlink_locked(waiter_);
    if (first && semaphore_.available_ > 0) {
      --semaphore_.available_;
      waiter_.granted = true;
    }
  }
  if (!waiter_.granted) return std::nullopt;
  return Permit(semaphore_);
}

Semaphore::AcquireAwaiter::~AcquireAwaiter() {
  if (waiter_.token == 0) return;  // never waited, or already resumed
  {
    std::lock_guard lock(semaphore_.mutex_);
    if (waiter_.granted) {
      semaphore_.release_locked();
    } else if (waiter_.queued) {
      semaphore_.unlink_locked(waiter_);
    }
  }
  waiter_.scheduler->close_wait(waiter_.token);
}

}  // namespace ostrel::runtime
