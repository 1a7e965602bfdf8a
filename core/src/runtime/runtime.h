#pragma once

// The asynchronous runtime the reads run on: a fixed pool of worker threads that run
// coroutine tasks, with readiness notification for descriptors and timers.
//
// INTERFACE SKETCH: the names and signatures below are fixed; the runtime's owner fills
// in the bodies (and the private parts) in this directory.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "lib/result.h"
#include "runtime/task.h"

namespace ostrel::runtime {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct RuntimeSettings {
  unsigned worker_threads = 2;
  std::string thread_name;  // every worker thread gets this name (at most 15 bytes on Linux)
};

class Runtime {
 public:
  // Builds the poller and the queues; starts no thread. Fails with the OS error.
  // Never throws.
  static Result<std::unique_ptr<Runtime>, std::error_code> create(RuntimeSettings settings);

  // Shuts down if still running.
  ~Runtime();

  // Starts the worker threads. Call once.
  void start();

  // Thread-safe, never blocks. The runtime owns the task from here on and runs it on a
  // worker; after shutdown the task is destroyed without running.
  void spawn(Task<void> task);

  // Thread-safe; must not be called from one of this runtime's workers. Stops the workers
  // and destroys every unfinished task on the calling thread, so their destructors run
  // (permits go back, children are killed). Does not wait for tasks to finish.
  void shutdown();

  // The runtime whose worker thread is running the caller, or null on any other thread.
  static Runtime* current();
};

enum class Wake { ready, deadline };

// Suspends the calling task until one of `fds` is readable (data, end of stream, hang-up
// or error) or `deadline` passes, whichever is first; an empty `fds` is a plain sleep.
// Blocks no thread. Must be awaited by a task running on a Runtime.
// Returns Wake::ready if any descriptor became ready, else Wake::deadline.
//   [awaitable] wait_readable(std::span<const int> fds, std::optional<Deadline> deadline);
//   [awaitable] sleep_until(Deadline deadline);

}  // namespace ostrel::runtime
