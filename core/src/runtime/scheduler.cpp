#include "runtime/scheduler.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"
#include "platform/thread_scheduling.h"
#include "runtime/watch_fault.h"

namespace ostrel::runtime::detail {

namespace {

thread_local Scheduler* current_scheduler = nullptr;

// A worker that always finds work still polls the kernel and the timers every so many steps,
// so that a busy queue cannot starve descriptors and deadlines.
constexpr unsigned kPollInterval = 61;

unsigned worker_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// The frame the runtime owns for each spawned task: it awaits the task, then removes itself
// from the root list and frees its frame.
struct Scheduler::RootPromise {
  Scheduler& scheduler;
  RootPromise* previous = nullptr;
  RootPromise* next = nullptr;

  RootPromise(Task<void>&, Scheduler& owner) noexcept : scheduler(owner) {}

  RootTask get_return_object() noexcept { return RootTask{RootHandle::from_promise(*this)}; }
  std::suspend_always initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept {
    struct Release {
      bool await_ready() noexcept { return false; }
      void await_suspend(RootHandle self) noexcept {
        self.promise().scheduler.forget_root(self.promise());
        self.destroy();
      }
      void await_resume() noexcept {}
    };
    return Release{};
  }
  void return_void() noexcept {}
  // Nobody is left to hear about it; the task's own frames have already unwound.
  void unhandled_exception() noexcept {}
};

Scheduler::RootTask Scheduler::run_root(Task<void> task, Scheduler&) {
  co_await task;
}

Scheduler::Scheduler(RuntimeSettings settings, std::unique_ptr<platform::Poller> poller)
    : settings_(std::move(settings)),
      poller_(std::move(poller)),
      planned_wake_(worker_count(settings_.worker_threads)) {}

Scheduler::~Scheduler() {
  shutdown();
}

Scheduler* Scheduler::current() noexcept {
  return current_scheduler;
}

std::error_code Scheduler::start() {
  std::lock_guard life(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) return {};
    started_ = true;
  }
  std::error_code failure;
  for (unsigned index = 0; index < planned_wake_.size(); ++index) {
    try {
      threads_.emplace_back([this, index] {
        if (pass_start_gate()) run_worker(index);
      });
      if (!settings_.thread_name.empty()) {
        platform::name_thread(threads_.back(), settings_.thread_name);
      }
    } catch (const std::system_error& error) {
      failure = error.code();
      break;
    } catch (const std::bad_alloc&) {
      failure = std::make_error_code(std::errc::not_enough_memory);
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    gate_ = failure ? Gate::abandoned : Gate::open;
  }
  lifecycle_changed_.notify_all();
  if (!failure) return {};
  // The threads that did start leave at the gate, having run none of our code past it:
  // joining them is safe even under the loader's lock (from the addon's constructor), as
  // they touch no thread-local storage before it.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  stop();
  return failure;
}

bool Scheduler::pass_start_gate() {
  std::unique_lock lock(mutex_);
  lifecycle_changed_.wait(lock, [this] { return gate_ != Gate::closed; });
  return gate_ == Gate::open;
}

void Scheduler::spawn(Task<void> task) {
  if (!task.valid()) return;
  RootHandle root = run_root(std::move(task), *this).handle;
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    root.destroy();
    return;
  }
  RootPromise& promise = root.promise();
  promise.next = roots_;
  if (roots_ != nullptr) roots_->previous = &promise;
  roots_ = &promise;
  queue_locked(root);
  bool wake = take_wake_locked();
  lock.unlock();
  if (wake) poller_->wake();
}

void Scheduler::shutdown() {
  if (current_scheduler == this) std::abort();  // a worker cannot join itself
  std::lock_guard life(lifecycle_mutex_);
  stop();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  poller_->wake();  // each worker passes the wake on as it leaves

  // The workers stay alive, parked, while the tasks are destroyed: a child started with
  // PR_SET_PDEATHSIG dies with the thread that started it, and must not die before its
  // task's destructors have found and killed what it started.
  RootPromise* roots;
  {
    std::unique_lock lock(mutex_);
    lifecycle_changed_.wait(lock, [this] { return parked_ == threads_.size(); });
    ready_.clear();  // handles inside the roots' frames; the roots own them
    roots = std::exchange(roots_, nullptr);
  }
  // Oldest first. A frame's destructors may give a permit to another of these tasks, or
  // spawn: both see a stopped scheduler and leave the queue alone.
  RootPromise* oldest = roots;
  while (oldest != nullptr && oldest->next != nullptr) oldest = oldest->next;
  while (oldest != nullptr) {
    RootPromise* newer = oldest->previous;
    RootHandle::from_promise(*oldest).destroy();
    oldest = newer;
  }

  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  lifecycle_changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Scheduler::forget_root(RootPromise& root) noexcept {
  std::lock_guard lock(mutex_);
  if (root.previous != nullptr) {
    root.previous->next = root.next;
  } else {
    roots_ = root.next;
  }
  if (root.next != nullptr) root.next->previous = root.previous;
}

void Scheduler::queue_locked(std::coroutine_handle<> handle) {
  ready_.push_back(handle);
}

// Whether to wake a sleeping worker for queued work; at most one wake is in flight.
bool Scheduler::take_wake_locked() noexcept {
  if (ready_.empty() || sleepers_ == 0 || wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

void Scheduler::run_worker(unsigned index) {
  current_scheduler = this;
  if (!settings_.thread_name.empty()) platform::name_this_thread(settings_.thread_name);
  platform::make_this_thread_give_way(settings_.slice);
  std::array<std::uint64_t, 64> tokens;
  unsigned steps = 0;

  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!ready_.empty() && ++steps % kPollInterval != 0) {
      std::coroutine_handle<> handle = ready_.front();
      ready_.pop_front();
      bool wake = take_wake_locked();
      lock.unlock();
      if (wake) poller_->wake();
      handle.resume();
      lock.lock();
      continue;
    }

    const bool idle = ready_.empty();
    std::optional<std::chrono::nanoseconds> timeout = std::chrono::nanoseconds::zero();
    if (idle) {
      std::optional<Deadline> earliest = waits_.earliest();
      if (earliest) {
        timeout = std::max(*earliest - Clock::now(), Clock::duration::zero());
      } else {
        timeout.reset();
      }
      planned_wake_[index] = earliest.value_or(Deadline::max());
      ++sleepers_;
    }
    lock.unlock();
    std::size_t count = poller_->wait(tokens, timeout);
    Deadline now = Clock::now();
    lock.lock();
    if (idle) {
      --sleepers_;
      planned_wake_[index].reset();
    }
    // Whichever worker took the wake out of the poller, the one in flight has landed.
    wake_pending_ = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (std::coroutine_handle<> handle = waits_.deliver(tokens[i], Wake::ready)) {
        queue_locked(handle);
      }
    }
    std::coroutine_handle<> expired;
    while (waits_.expire_one(now, expired)) {
      if (expired) queue_locked(expired);
    }
  }
  ++parked_;
  lock.unlock();
  lifecycle_changed_.notify_all();
  poller_->wake();
  lock.lock();
  lifecycle_changed_.wait(lock, [this] { return released_; });
}

Scheduler::Token Scheduler::open_wait(std::coroutine_handle<> handle,
                                      std::optional<Deadline> deadline) {
  std::unique_lock lock(mutex_);
  Token token = waits_.open(handle, deadline);
  // A sleeping worker that planned to wake later than this deadline must re-plan; the
  // worker opening the wait plans afresh anyway once its task has suspended.
  bool wake = false;
  if (deadline && sleepers_ > 0 && !wake_pending_) {
    Deadline planned = Deadline::max();
    for (const std::optional<Deadline>& plan : planned_wake_) {
      if (plan) planned = std::min(planned, *plan);
    }
    if (*deadline < planned) wake = wake_pending_ = true;
  }
  lock.unlock();
  if (wake) poller_->wake();
  return token;
}

std::error_code Scheduler::watch(int fd, Token token) noexcept {
  if (std::error_code fault = take_watch_fault()) return fault;
  return poller_->watch(fd, token);
}

bool Scheduler::finish_arming(Token token) noexcept {
  std::lock_guard lock(mutex_);
  return waits_.finish_arming(token);
}

void Scheduler::complete_wait(Token token, Wake wake) noexcept {
  std::unique_lock lock(mutex_);
  std::coroutine_handle<> handle = waits_.deliver(token, wake);
  if (!handle || stopping_) return;
  queue_locked(handle);
  bool need_wake = take_wake_locked();
  lock.unlock();
  if (need_wake) poller_->wake();
}

Wake Scheduler::close_wait(Token token) noexcept {
  std::lock_guard lock(mutex_);
  return waits_.close(token);
}

}  // namespace ostrel::runtime::detail
