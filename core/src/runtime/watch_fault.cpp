/*
 * Keeps a process-wide countdown of failures to inject, lowered by one on each successful take.
 */
#include "runtime/watch_fault.h"

#include <atomic>

namespace ostrel::runtime::detail {

namespace {

std::atomic<unsigned> failing_watches{0};
std::atomic<int> failing_watch_error{0};

}  // namespace

void fail_next_watches(int error, unsigned count) noexcept {
  failing_watch_error.store(error, std::memory_order_relaxed);
  // Stored last, with release: a taker whose acquire exchange reads this count also sees its
  // error.
  failing_watches.store(count, std::memory_order_release);
}

std::error_code take_watch_fault() noexcept {
  unsigned left = failing_watches.load(std::memory_order_relaxed);
  while (left != 0) {
    // A failed exchange reloads `left`, so racing takers cannot push the count below zero.
    if (failing_watches.compare_exchange_weak(left, left - 1, std::memory_order_acquire)) {
      return {failing_watch_error.load(std::memory_order_relaxed), std::system_category()};
    }
  }
  return {};
}

}  // namespace ostrel::runtime::detail
