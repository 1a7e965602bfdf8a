#pragma once

// The asynchronous runtime the reads run on: a fixed pool of worker threads that run coroutine
// tasks, with readiness notification for descriptors (wait.h) and timers. Process-wide state
// is the caller's business: a Runtime is an ordinary object, and several may exist at once.
// No signals are used: a child's exit is awaited through a descriptor (its exit event, a pidfd
// on Linux) like any other, or polled on a timer where the system has none.

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "base/result.h"
#include "platform/thread_scheduling.h"
#include "runtime/deadline.h"
#include "runtime/task.h"
#include "runtime/wait.h"

namespace ostrel::runtime {

namespace detail {
class Scheduler;
}

struct RuntimeSettings {
  unsigned worker_threads = 2;  // 0: one per processor
  std::string thread_name;      // every worker thread gets this name (at most 15 bytes on Linux)
  // Each worker asks for turns on a CPU this short and gives way to other threads where the
  // system allows (thread_scheduling.h), so that the host's threads wait less for a CPU; zero
  // leaves the workers as the system makes them.
  std::chrono::nanoseconds slice = platform::kShortThreadSlice;
};

class Runtime {
 public:
  // Builds the poller and the queues; starts no thread. Fails with the OS error.
  // Never throws.
  static Result<std::unique_ptr<Runtime>, std::error_code> create(RuntimeSettings settings);

  // Shuts down if still running. Same rule as shutdown(): not on one of its own workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts every worker thread, or none: if the system refuses one (EAGAIN at
  // RLIMIT_NPROC, say), those already made are joined before they run anything, the
  // runtime is shut down, and the error is returned. Later calls, and calls after
  // shutdown, do nothing and succeed. Blocks for the thread creation only.
  [[nodiscard]] std::error_code start();

  // Thread-safe, never blocks. The runtime owns the task from here on and runs it on a
  // worker; after shutdown the task is destroyed without running. An exception that
  // escapes the task ends it silently. May throw std::bad_alloc.
  void spawn(Task<void> task);

  // Thread-safe; must not be called from one of this runtime's workers (aborts). Stops the
  // workers (each finishes the task step it is running) and destroys every unfinished task
  // on the calling thread, so their destructors run (permits go back, children are killed),
  // while the workers still exist; then the workers end.
  // Does not wait for tasks to finish. Idempotent: a second call returns once the first
  // has finished.
  void shutdown();

 private:
  Runtime() = default;

  std::unique_ptr<detail::Scheduler> scheduler_;
};

}  // namespace ostrel::runtime
