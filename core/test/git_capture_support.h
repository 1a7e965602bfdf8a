#pragma once

// A capture as a read makes it, run to its end from the test thread: git's output into fresh
// buffers and, after a failure, the termination step; and a fixture that owns the runtime it
// runs on and checks, at the end of each test, that no child is left.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "git/capture.h"
#include "git_runtime_support.h"
#include "git_test_support.h"

namespace ostrel::test {

struct Captured {
  Result<int, CaptureFailure> result = CaptureFailure::timed_out();
  std::string out;
  std::string err;
  bool reaped = false;
  int wait_status = -1;
  runtime::Clock::duration stop_took{};
};

inline runtime::Task<Captured> capture_and_stop(GitChild* child, runtime::Clock::time_point deadline,
                                                std::size_t limit) {
  Captured captured;
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  captured.result = co_await capture_git_output(*child, out.get(), err.get(), captured.out,
                                                captured.err, deadline, limit);
  if (!captured.result.ok()) {
    const auto started = runtime::Clock::now();
    co_await stop_child(*child, err.get(), captured.err, limit);
    captured.stop_took = runtime::Clock::now() - started;
  }
  captured.reaped = child->reaped();
  captured.wait_status = child->wait_status();
  co_return captured;
}

// `Base` is testing::Test, or testing::TestWithParam<...> for a parameterised suite.
template <typename Base>
class CaptureFixture : public Base {
 protected:
  void SetUp() override {
    runtime_ = start_runtime();
    ASSERT_NE(runtime_, nullptr);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    EXPECT_TRUE(no_children_left());
  }

  Captured capture(GitChild& child, runtime::Clock::time_point deadline,
                   std::size_t limit = 1 << 20) {
    auto captured = block_on(*runtime_, capture_and_stop(&child, deadline, limit));
    return captured ? std::move(*captured) : Captured{};
  }

  TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace ostrel::test
