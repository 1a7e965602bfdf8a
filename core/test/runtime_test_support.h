#pragma once

// Small helpers shared by the runtime's tests: running a task to completion from the test
// thread, pipes, a destructor probe, and a check that a test leaves no descriptor open.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "process_support.h"
#include "runtime/runtime.h"

namespace ostrel::runtime::test {

using namespace std::chrono_literals;

inline std::size_t open_fd_count() {
  return ostrel::test::open_fds().size();
}

// Fixture: fails a test that leaves descriptors open.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = open_fd_count(); }
  void TearDown() override { EXPECT_EQ(open_fd_count(), fds_before_) << "descriptors leaked"; }

 private:
  std::size_t fds_before_ = 0;
};

inline std::unique_ptr<Runtime> started_runtime(unsigned workers = 2,
                                                std::string name = "ostrel-test") {
  auto created = Runtime::create(RuntimeSettings{workers, std::move(name)});
  if (!created) throw std::runtime_error("runtime: " + created.error().message());
  std::unique_ptr<Runtime> runtime = std::move(created).value();
  if (std::error_code error = runtime->start()) {
    throw std::runtime_error("runtime start: " + error.message());
  }
  return runtime;
}

namespace detail {

template <typename T>
Task<void> fulfil(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      promise.set_value();
    } else {
      promise.set_value(co_await task);
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Runs `task` on `runtime` and blocks the test thread until it ends; gives its value or
// rethrows its exception. If it takes longer than `limit`, shuts the runtime down (the task
// may still be using the caller's state) and throws.
template <typename T>
T run(Runtime& runtime, Task<T> task, std::chrono::seconds limit = 60s) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  runtime.spawn(detail::fulfil(std::move(task), std::move(promise)));
  if (future.wait_for(limit) != std::future_status::ready) {
    runtime.shutdown();
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

using ostrel::test::this_thread_name;

// A non-blocking, close-on-exec pipe.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    ostrel::test::open_pipe(fds, /*nonblocking=*/true);
    read_end_ = fds[0];
    write_end_ = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }

  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }
  void write_byte(char byte = 'x') const {
    if (write(write_end_, &byte, 1) != 1) throw std::runtime_error("pipe write failed");
  }
  void close_read() {
    if (read_end_ >= 0) close(std::exchange(read_end_, -1));
  }
  void close_write() {
    if (write_end_ >= 0) close(std::exchange(write_end_, -1));
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// Counts its own destruction: put one in a frame to see that the frame was destroyed.
class Probe {
 public:
  explicit Probe(std::shared_ptr<std::atomic<int>> destroyed) : destroyed_(std::move(destroyed)) {}
  Probe(Probe&& other) noexcept = default;
  ~Probe() {
    if (destroyed_) ++*destroyed_;
  }

 private:
  std::shared_ptr<std::atomic<int>> destroyed_;
};

// Polls `condition` until it holds, for at most `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace ostrel::runtime::test
