#pragma once

// Task<T>: a lazy coroutine. Nothing runs until it is awaited (or spawned on a Runtime);
// `co_await task` runs it to completion and gives its T, or rethrows what it threw.
// A task that finishes after suspending hands control straight to the awaiting coroutine
// (symmetric transfer); one that finishes without suspending returns into its awaiter, so
// loops over such tasks do not grow the stack, whatever the compiler's optimisation level.
// Destroying a Task destroys its frame, and with it the frames of the tasks it awaits and the
// awaiters suspended inside them. Move-only; not thread-safe (one owner at a time); await once.

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <utility>
#include <variant>

namespace ostrel::runtime {

template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

// A task is started from inside its awaiter (see Task::Awaiter); whichever of "the task
// finished" and "the awaiting coroutine is suspended" happens second decides who runs on.
class TaskPromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  auto final_suspend() noexcept {
    struct FinalAwaiter {
      TaskPromiseBase& promise;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
        // Second: the awaiting coroutine is suspended and waits for us; hand control to it.
        if (promise.rendezvous_.exchange(true, std::memory_order_acq_rel)) {
          return promise.continuation_;
        }
        // First: we finished inside the awaiter's start; it runs on by itself.
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    return FinalAwaiter{*this};
  }

  // Runs the task until it first suspends or finishes. True if the awaiting coroutine must
  // stay suspended (the task will resume it when it finishes).
  bool start(std::coroutine_handle<> self, std::coroutine_handle<> awaiting) noexcept {
    continuation_ = awaiting;
    self.resume();
    return !rendezvous_.exchange(true, std::memory_order_acq_rel);
  }

 private:
  std::coroutine_handle<> continuation_;
  std::atomic<bool> rendezvous_ = false;
};

template <typename T>
class TaskPromise final : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;

  template <typename U = T>
  requires std::convertible_to<U&&, T>
  void return_value(U&& value) { result_.template emplace<1>(std::forward<U>(value)); }

  void unhandled_exception() noexcept { result_.template emplace<2>(std::current_exception()); }

  T take_result() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;

  void return_void() noexcept {}

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  void take_result() {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  std::exception_ptr exception_;
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // False for a default-constructed or moved-from task.
  bool valid() const noexcept { return static_cast<bool>(handle_); }

  auto operator co_await() & noexcept { return Awaiter{handle_}; }
  auto operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  friend promise_type;

  struct Awaiter {
    Handle handle;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      return handle.promise().start(handle, awaiting);
    }
    T await_resume() { return handle.promise().take_result(); }
  };

  explicit Task(Handle handle) noexcept : handle_(handle) {}

  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  Handle handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace ostrel::runtime
