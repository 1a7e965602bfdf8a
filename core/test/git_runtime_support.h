#pragma once

// A started runtime for the tests of the git invocation, and a way to run one task on it
// from the test thread and wait for its result.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace ostrel::test {

inline std::unique_ptr<runtime::Runtime> start_runtime() {
  auto created = runtime::Runtime::create({2, "ostrel-test"});
  if (!created.ok()) {
    ADD_FAILURE() << "runtime: " << created.error().message();
    return nullptr;
  }
  std::unique_ptr<runtime::Runtime> started = std::move(created).value();
  if (std::error_code error = started->start()) {
    ADD_FAILURE() << "runtime start: " << error.message();
    return nullptr;
  }
  return started;
}

namespace detail {
template <typename T>
runtime::Task<void> deliver(runtime::Task<T> task, std::shared_ptr<std::promise<T>> done) {
  done->set_value(co_await std::move(task));
}
}  // namespace detail

// Spawns `task` on `on` and gives a future of its result.
template <typename T>
std::future<T> spawn_on(runtime::Runtime& on, runtime::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  on.spawn(detail::deliver(std::move(task), std::move(done)));
  return result;
}

// Waits for a future with a generous bound; a test that would hang fails instead.
template <typename T>
std::optional<T> wait_for(std::future<T>& future,
                          std::chrono::seconds bound = std::chrono::seconds(60)) {
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    return std::nullopt;
  }
  return future.get();
}

// Runs `task` on `on` and waits for it; if it does not finish, shuts `on` down first, as
// the task may still use the caller's state.
template <typename T>
std::optional<T> block_on(runtime::Runtime& on, runtime::Task<T> task) {
  std::future<T> future = spawn_on(on, std::move(task));
  std::optional<T> result = wait_for(future);
  if (!result) on.shutdown();
  return result;
}

}  // namespace ostrel::test
