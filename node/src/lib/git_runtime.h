#pragma once

// Process-wide state, one copy shared by every environment that loads the module: the
// GitRuntime on which all reads run, and the count of environments that registered the
// module. The GitRuntime (two workers named "ostrel-git") is built, workers started, when
// the library is loaded; if it cannot be, the process prints a diagnostic and aborts. When
// the process ends through exit() or quick_exit(), on whichever thread, the runtime is shut
// down there once, so that the gits of unfinished reads and what they started are killed. All
// thread-safe.

#include <cstdint>
#include <system_error>

#include "runtime/task.h"

namespace ostrel {

// Counts an environment in for the span of its registration. The registration that finds
// no environment counted proceeds at once; any other waits (blocking) until that one has
// ended, so the runtime is up before a second environment goes on.
class EnvironmentRegistration {
 public:
  EnvironmentRegistration();
  ~EnvironmentRegistration();
  EnvironmentRegistration(const EnvironmentRegistration&) = delete;
  EnvironmentRegistration& operator=(const EnvironmentRegistration&) = delete;

 private:
  bool first_ = false;
};

// Makes a runtime the running one unless one is: the GitRuntime built at load while it is
// still there, else a fresh GitRuntime of the same shape, with both workers started. Fails
// with the error of building or starting that fresh one (no runtime then runs), or with
// operation_canceled once the process's exit has shut the runtime down. Blocks while a
// submission or a shutdown holds the runtime lock.
std::error_code start_git_runtime();

// Counts an environment out. The last one out takes the runtime and shuts it down without
// waiting for its reads: unfinished tasks are destroyed on the calling thread. Call on the
// JavaScript thread of the environment being torn down.
void leave_git_runtime();

// Hands `task` to the running runtime. Without a running runtime the task is destroyed
// unstarted and the answer is false. Never blocks on a read; may throw std::bad_alloc.
bool spawn_on_git_runtime(runtime::Task<void> task);

// A number that no earlier call in this process has given.
std::uintptr_t next_registration_number();

}  // namespace ostrel
