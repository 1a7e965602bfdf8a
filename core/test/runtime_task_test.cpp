/*
 * Follows values, exceptions and frame lifetimes through chains of awaited tasks. Small coroutines
 * await one another, and run hands the outermost to a runtime and brings its result, or its
 * exception, back to the test thread. Other tests look at the task object itself: it does no work
 * before it is awaited or run, and a move leaves its source empty.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace ostrel::runtime {
namespace {

using test::run;

class TaskTest : public test::RuntimeTest {
 protected:
  std::unique_ptr<Runtime> runtime_ = test::started_runtime();
};

Task<int> answer() {
  co_return 41;
}
Task<int> answer_plus_one() {
  co_return co_await answer() + 1;
}

Task<std::unique_ptr<std::string>> boxed(std::string text) {
  co_return std::make_unique<std::string>(std::move(text));
}

Task<void> append(std::string& out, std::string text) {
  out += text;
  co_return;
}

// Works out to "42-moved-void-41": 41 + 1 through two levels, the text of a move-only result, a
// suffix that a void task writes through a reference, then 41 from a task held in a variable.
Task<std::string> nested_values() {
  std::string out = std::to_string(co_await answer_plus_one());
  std::unique_ptr<std::string> box = co_await boxed("-moved");
  out += *box;
  co_await append(out, "-void");
  Task<int> held = answer();
  out += "-" + std::to_string(co_await held);  // an lvalue task
  co_return out;
}

TEST_F(TaskTest, ValuesPropagateThroughNestedAwaits) {
  EXPECT_EQ(run(*runtime_, nested_values()), "42-moved-void-41");
}

Task<int> throws_runtime_error() {
  throw std::runtime_error("inner failure");
  // Not reached, but it makes this function a coroutine; without it the throw would come out of
  // the call itself, before there is a task to await.
  co_return 0;
}

Task<int> passes_through() {
  co_return co_await throws_runtime_error() + 1;
}

Task<void> void_passes_through() {
  co_await passes_through();
  ADD_FAILURE() << "ran on after the exception";
}

Task<std::string> catches() {
  try {
    co_await void_passes_through();
  } catch (const std::runtime_error& error) {
    co_return error.what();
  }
  co_return "nothing thrown";
}

TEST_F(TaskTest, ExceptionsPropagateThroughNestedAwaits) {
  EXPECT_EQ(run(*runtime_, catches()), "inner failure");
  EXPECT_THROW(run(*runtime_, passes_through()), std::runtime_error);
}

// The frame keeps the unnamed probe as its own copy, so the probe's end tells that the frame is
// gone.
Task<void> records_start(bool& started, test::Probe) {
  started = true;
  co_return;
}

TEST_F(TaskTest, DestroyingAnUnstartedTaskRunsNoCode) {
  bool started = false;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  {
    Task<void> task = records_start(started, test::Probe(destroyed));
    EXPECT_TRUE(task.valid());
  }
  EXPECT_FALSE(started);
  EXPECT_GE(destroyed->load(), 1);  // the frame's copy of the argument is gone with it
}

TEST_F(TaskTest, MovedFromTaskIsEmpty) {
  Task<int> first = answer();
  Task<int> second = std::move(first);
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(run(*runtime_, std::move(second)), 41);
}

Task<int> one() {
  co_return 1;
}

Task<long> many_synchronous_awaits(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await one();
  co_return sum;
}

#if defined(__SANITIZE_THREAD__)
#define OSTREL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_UNDER_TSAN 1
#endif
#endif

// Each awaited task finishes without suspending and hands control straight back; without
// symmetric transfer this would nest every resumption on the worker's stack. A tenth of
// the awaits still overflows its 8 MiB, and ThreadSanitizer makes each one costly.
TEST_F(TaskTest, SynchronousCompletionsDoNotGrowTheStack) {
#ifdef OSTREL_UNDER_TSAN
  constexpr int kAwaits = 100'000;
#else
  constexpr int kAwaits = 1'000'000;
#endif
  // Each await adds 1, so a lost or repeated one would change the sum.
  EXPECT_EQ(run(*runtime_, many_synchronous_awaits(kAwaits)), kAwaits);
}

}  // namespace
}  // namespace ostrel::runtime
