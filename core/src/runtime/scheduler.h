#pragma once

// Scheduler: the machinery behind a Runtime (internal to this directory).
//
// Worker threads take coroutine handles from one FIFO ready queue; idle workers wait in the
// poller, with a timeout set by the earliest deadline. A handle is resumed only from the top
// of a worker's loop, never from inside another task, so resumption never nests.
// One mutex guards the queue, the waits, the root tasks and the sleeping workers' plans; no
// task runs and no handle is resumed while it is held.
// The wait members are for the awaiters of this directory (wait.h, semaphore.h).

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/deadline.h"
#include "platform/poller.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/wait.h"
#include "runtime/wait_table.h"

namespace ostrel::runtime::detail {

class Scheduler {
 public:
  using Token = WaitTable::Token;

  Scheduler(RuntimeSettings settings, std::unique_ptr<platform::Poller> poller);
  ~Scheduler();  // after shutdown()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // All workers or none: fails with the error of the first thread that cannot be made,
  // after joining those that were (which have run nothing), and the scheduler is then
  // stopped.
  std::error_code start();
  void spawn(Task<void> task);
  void shutdown();

  // The scheduler whose worker runs the caller; null elsewhere.
  static Scheduler* current() noexcept;

  // Opens an arming wait for `handle` (see WaitTable). May throw std::bad_alloc.
  Token open_wait(std::coroutine_handle<> handle, std::optional<Deadline> deadline);
  // Arms a report of `fd`'s readiness for the wait. Never throws.
  std::error_code watch(int fd, Token token) noexcept;
  // See WaitTable::finish_arming. Once it returns true the caller must not touch the
  // awaiter: another worker may already be running the task.
  bool finish_arming(Token token) noexcept;
  // Ends the wait with `wake` from any thread; its task is queued on this scheduler (unless
  // it is shutting down). Never blocks beyond the lock, never throws.
  void complete_wait(Token token, Wake wake) noexcept;
  // Ends the wait's life (from the resumed task, or from a frame destroyed at shutdown).
  Wake close_wait(Token token) noexcept;

 private:
  struct RootPromise;
  using RootHandle = std::coroutine_handle<RootPromise>;
  struct RootTask {
    using promise_type = RootPromise;
    RootHandle handle;
  };
  static RootTask run_root(Task<void> task, Scheduler& scheduler);

  bool pass_start_gate();
  void stop();  // under lifecycle_mutex_
  void run_worker(unsigned index);
  void queue_locked(std::coroutine_handle<> handle);
  bool take_wake_locked() noexcept;
  void forget_root(RootPromise& root) noexcept;

  const RuntimeSettings settings_;
  const std::unique_ptr<platform::Poller> poller_;

  std::mutex lifecycle_mutex_;  // serialises start() and shutdown()
  std::vector<std::thread> threads_;
  bool started_ = false;

  std::mutex mutex_;
  // Workers wait at the gate until every one of them exists; stopping, they park until
  // the unfinished tasks have been destroyed.
  enum class Gate { closed, open, abandoned };
  Gate gate_ = Gate::closed;
  std::size_t parked_ = 0;
  bool released_ = false;
  std::condition_variable lifecycle_changed_;
  bool stopping_ = false;
  std::deque<std::coroutine_handle<>> ready_;
  WaitTable waits_;
  RootPromise* roots_ = nullptr;  // every unfinished root task, newest first
  unsigned sleepers_ = 0;         // workers blocked in the poller
  bool wake_pending_ = false;     // a wake() is on its way to a sleeping worker
  // By worker: the instant a sleeping worker's poller wait ends by itself
  // (Deadline::max() for never); empty while that worker is awake.
  std::vector<std::optional<Deadline>> planned_wake_;
};

}  // namespace ostrel::runtime::detail
