#pragma once

// Large buffers given back off the JavaScript thread. Freeing megabytes costs glibc's free
// (and the madvise it makes) about 0.1 ms a MiB, a stutter an editor's user sees; a
// GitRuntime worker pays it instead.

#include <cstddef>
#include <memory>
#include <utility>

#include "git_runtime.h"
#include "runtime/task.h"

namespace ostrel {

// Below this a task costs more than the free it moves.
inline constexpr std::size_t kReleaseAsideBytes = 1024 * 1024;

namespace detail {

template <typename T>
runtime::Task<void> release_on_worker(T value) {
  { T released = std::move(value); }
  co_return;
}

}  // namespace detail

// Destroys `value` on a GitRuntime worker; without a running runtime, or without memory for
// the task, here. Never throws. `value` must be safe to destroy on any thread.
template <typename T>
void release_aside(T value) noexcept {
  try {
    spawn_on_git_runtime(detail::release_on_worker(std::move(value)));
  } catch (...) {
  }
}

// Lets go of `share`, whose object holds about `bytes`; the last share of a large one is
// destroyed aside. Never throws.
template <typename T>
void release_share_aside(std::shared_ptr<T>& share, std::size_t bytes) noexcept {
  if (share.use_count() == 1 && bytes >= kReleaseAsideBytes) release_aside(std::move(share));
  share.reset();
}

}  // namespace ostrel
