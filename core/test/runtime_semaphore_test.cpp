#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime_test_support.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::run;
using Permit = Semaphore::Permit;

// Each test makes its runtime after the state its tasks use, so that the runtime, and every
// task frame with it, is gone before that state.
using SemaphoreTest = test::RuntimeTest;

// A permit if one is free and nobody is queued: an acquire whose deadline has passed takes
// a free permit, or gives up, without suspending.
Task<std::optional<Permit>> take_if_free(Semaphore& semaphore) {
  co_return co_await semaphore.acquire_until(Deadline::min());
}

Task<bool> acquire_by(Semaphore& semaphore, Deadline deadline) {
  std::optional<Permit> permit = co_await semaphore.acquire_until(deadline);
  co_return permit.has_value();
}

TEST_F(SemaphoreTest, FreePermitIsTakenEvenWithThePassedDeadline) {
  Semaphore semaphore(1);
  std::optional<Permit> held;
  auto runtime = test::started_runtime();
  EXPECT_TRUE(run(*runtime, acquire_by(semaphore, Clock::now() - 1s)));
  EXPECT_EQ(semaphore.available(), 1u) << "the permit went back with the task's frame";
  held = run(*runtime, take_if_free(semaphore));
  ASSERT_TRUE(held);
  EXPECT_FALSE(run(*runtime, acquire_by(semaphore, Clock::now() - 1s)));
  EXPECT_FALSE(run(*runtime, take_if_free(semaphore)));
}

Task<void> take_in_turn(Semaphore& semaphore, int id, std::mutex& mutex, std::vector<int>& order) {
  std::optional<Permit> permit = co_await semaphore.acquire_until(Clock::now() + 60s);
  if (!permit) co_return;
  {
    std::lock_guard lock(mutex);
    order.push_back(id);
  }
  co_await sleep_until(Clock::now() + 1ms);  // hold it across a suspension
}

TEST_F(SemaphoreTest, GrantsInTheOrderOfAsking) {
  Semaphore semaphore(1);
  std::mutex mutex;
  std::vector<int> order;
  std::optional<Permit> held;
  auto runtime = test::started_runtime();
  held = run(*runtime, take_if_free(semaphore));
  constexpr int count = 8;
  for (int id = 0; id < count; ++id) {
    runtime->spawn(take_in_turn(semaphore, id, mutex, order));
    ASSERT_TRUE(test::eventually([&] { return semaphore.queued() == std::size_t(id) + 1; }));
  }
  held.reset();
  ASSERT_TRUE(test::eventually([&] { return semaphore.available() == 1; }));
  std::vector<int> expected(count);
  for (int id = 0; id < count; ++id) expected[id] = id;
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
}

TEST_F(SemaphoreTest, DeadlineEndsTheWaitAndLeavesTheQueue) {
  Semaphore semaphore(1);
  std::optional<Permit> held;
  auto runtime = test::started_runtime();
  held = run(*runtime, take_if_free(semaphore));
  auto start = Clock::now();
  EXPECT_FALSE(run(*runtime, acquire_by(semaphore, start + 30ms)));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(semaphore.queued(), 0u);
  held.reset();
  EXPECT_EQ(semaphore.available(), 1u) << "nobody is queued to receive it";
}

TEST_F(SemaphoreTest, ReturnedPermitGoesToTheWaiterNotToABarger) {
  Semaphore semaphore(1);
  std::atomic<bool> got = false;
  std::atomic<bool> finish = false;
  std::optional<Permit> held;
  auto runtime = test::started_runtime();
  held = run(*runtime, take_if_free(semaphore));
  runtime->spawn(
      [](Semaphore& s, std::atomic<bool>& got, std::atomic<bool>& finish) -> Task<void> {
        std::optional<Permit> permit = co_await s.acquire_until(Clock::now() + 60s);
        got = permit.has_value();
        while (!finish) co_await sleep_until(Clock::now() + 1ms);
      }(semaphore, got, finish));
  ASSERT_TRUE(test::eventually([&] { return semaphore.queued() == 1; }));
  EXPECT_FALSE(run(*runtime, take_if_free(semaphore))) << "no permit is free";
  held.reset();
  EXPECT_FALSE(run(*runtime, take_if_free(semaphore))) << "the permit was handed to the waiter";
  EXPECT_TRUE(test::eventually([&] { return got.load(); }));
  finish = true;
  ASSERT_TRUE(test::eventually([&] { return semaphore.available() == 1; }));
  EXPECT_TRUE(run(*runtime, take_if_free(semaphore)));
}

// A permit that comes back in the same moment as the waiter's deadline is taken. One worker,
// kept busy past the deadline by a blocking step, makes "the same moment" exact.
enum class Returner { task_woken_with_the_deadline, blocking_step_before_timers };

class SemaphoreTie : public test::RuntimeTest, public ::testing::WithParamInterface<Returner> {};

// What one try saw: whether the waiter was queued before its deadline, and whether it took
// the permit.
struct TieTry {
  bool queued_in_time = false;
  bool taken = false;
};

TieTry try_tie(Returner returner, std::chrono::milliseconds margin) {
  Semaphore semaphore(1);
  std::optional<Permit> held_by_test;
  std::atomic<bool> holder_ready = false;
  std::atomic<bool> done = false;
  TieTry result;
  auto single = test::started_runtime(1);
  // Counted from now, and only now known to the tasks: a try whose waiter is queued after
  // it (a loaded machine) proves nothing and is repeated with a longer margin.
  const Deadline deadline = Clock::now() + margin;
  if (returner == Returner::task_woken_with_the_deadline) {
    // Sleeps until the waiter's deadline; both timers are found due together, this one first.
    single->spawn([](Semaphore& s, Deadline d, std::atomic<bool>& ready) -> Task<void> {
      std::optional<Permit> permit = co_await s.acquire_until(Deadline::min());
      ready = true;
      co_await sleep_until(d);
    }(semaphore, deadline, holder_ready));
    EXPECT_TRUE(test::eventually([&] { return holder_ready.load(); }));
  } else {
    held_by_test = run(*single, take_if_free(semaphore));
  }
  single->spawn([](Semaphore& s, Deadline d, TieTry& result, std::atomic<bool>& done) -> Task<void> {
    result.queued_in_time = Clock::now() < d;
    result.taken = (co_await s.acquire_until(d)).has_value();
    done = true;
  }(semaphore, deadline, result, done));
  test::eventually([&] { return semaphore.queued() == 1 || done; });
  single->spawn([](Deadline d, std::optional<Permit>& held) -> Task<void> {
    std::this_thread::sleep_until(d + 30ms);
    held.reset();
    co_return;
  }(deadline, held_by_test));
  EXPECT_TRUE(test::eventually([&] { return done.load(); }));
  single->shutdown();
  EXPECT_EQ(semaphore.available(), 1u);
  return result;
}

TEST_P(SemaphoreTie, PermitReturnedAtTheDeadlineIsTaken) {
  for (auto margin = 100ms; margin <= 6400ms; margin *= 2) {
    const TieTry tried = try_tie(GetParam(), margin);
    if (!tried.queued_in_time) continue;
    EXPECT_TRUE(tried.taken);
    return;
  }
  GTEST_SKIP() << "the waiter was never queued before its deadline";
}

// Failure messages and test names say which returner, not its number.
const char* returner_name(Returner returner) {
  switch (returner) {
    case Returner::task_woken_with_the_deadline:
      return "task_woken_with_the_deadline";
    case Returner::blocking_step_before_timers:
      return "blocking_step_before_timers";
  }
  return "unknown";
}
void PrintTo(Returner returner, std::ostream* os) {
  *os << returner_name(returner);
}

INSTANTIATE_TEST_SUITE_P(Cases, SemaphoreTie,
                         ::testing::Values(Returner::task_woken_with_the_deadline,
                                           Returner::blocking_step_before_timers),
                         [](const auto& info) { return std::string(returner_name(info.param)); });

Task<void> hold_until_shutdown(Semaphore& semaphore, std::atomic<int>& holding) {
  std::optional<Permit> permit = co_await semaphore.acquire_until(Clock::now() + 1h);
  if (permit) ++holding;
  co_await sleep_until(Clock::now() + 1h);
}

struct DropCase {
  const char* name;
  int holders_on_runtime;  // spawned first, so destroyed first: their permits go to dying waiters
};

class SemaphoreDrop : public test::RuntimeTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(SemaphoreDrop, ShutdownGivesBackPlacesAndPermits) {
  constexpr int permits = 2;
  Semaphore semaphore(permits);
  std::vector<std::optional<Permit>> held_by_test;
  std::atomic<int> holding = 0;
  auto runtime = test::started_runtime();
  for (int i = GetParam().holders_on_runtime; i < permits; ++i) {
    held_by_test.push_back(run(*runtime, take_if_free(semaphore)));
  }
  for (int i = 0; i < GetParam().holders_on_runtime; ++i) {
    runtime->spawn(hold_until_shutdown(semaphore, holding));
  }
  ASSERT_TRUE(test::eventually([&] { return holding == GetParam().holders_on_runtime; }));
  for (int i = 0; i < 5; ++i) runtime->spawn(hold_until_shutdown(semaphore, holding));
  ASSERT_TRUE(test::eventually([&] { return semaphore.queued() == 5; }));

  runtime->shutdown();
  EXPECT_EQ(semaphore.queued(), 0u);
  held_by_test.clear();
  EXPECT_EQ(semaphore.available(), std::size_t{permits});
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SemaphoreDrop,
                         ::testing::Values(DropCase{"waiters_only", 0},
                                           DropCase{"holders_and_waiters", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The name of the worker the task runs on once it holds the permit.
Task<std::string> acquire_and_report_thread(Semaphore& semaphore) {
  std::optional<Permit> permit = co_await semaphore.acquire_until(Clock::now() + 60s);
  co_return permit ? test::this_thread_name() : std::string();
}

TEST_F(SemaphoreTest, WaiterIsResumedOnItsOwnRuntime) {
  Semaphore semaphore(1);
  std::atomic<bool> holding = false;
  std::atomic<bool> release = false;
  auto runtime = test::started_runtime(2, "ostrel-mine");
  auto other = test::started_runtime(1, "ostrel-other");
  other->spawn(
      [](Semaphore& s, std::atomic<bool>& holding, std::atomic<bool>& release) -> Task<void> {
        std::optional<Permit> permit = co_await s.acquire_until(Deadline::min());
        holding = true;
        while (!release) co_await sleep_until(Clock::now() + 1ms);
      }(semaphore, holding, release));
  ASSERT_TRUE(test::eventually([&] { return holding.load(); }));
  std::thread releaser([&] {
    test::eventually([&] { return semaphore.queued() == 1; });
    release = true;
  });
  EXPECT_EQ(run(*runtime, acquire_and_report_thread(semaphore)), "ostrel-mine");
  releaser.join();
}

Task<void> contend(Semaphore& semaphore, std::atomic<int>& inside, std::atomic<int>& most,
                   std::atomic<int>& finished, int patience_ms) {
  {
    std::optional<Permit> permit =
        co_await semaphore.acquire_until(Clock::now() + std::chrono::milliseconds(patience_ms));
    if (permit) {
      int now_inside = ++inside;
      int seen = most.load();
      while (now_inside > seen && !most.compare_exchange_weak(seen, now_inside)) {
      }
      co_await sleep_until(Clock::now() + 200us);
      --inside;
    }
  }
  // Counted only once the permit is back, so that the test may check the count after.
  ++finished;
}

TEST_F(SemaphoreTest, NeverMoreHoldersThanPermitsUnderContention) {
  constexpr int permits = 3;
  constexpr int tasks = 300;
  Semaphore semaphore(permits);
  std::atomic<int> inside = 0, most = 0, finished = 0;
  auto runtime = test::started_runtime();
  for (int i = 0; i < tasks; ++i) {
    runtime->spawn(contend(semaphore, inside, most, finished, i % 7 == 0 ? 0 : i % 40));
  }
  ASSERT_TRUE(test::eventually([&] { return finished == tasks; }, 60s));
  EXPECT_LE(most.load(), permits);
  EXPECT_EQ(semaphore.queued(), 0u);
  EXPECT_EQ(semaphore.available(), std::size_t{permits});
}

}  // namespace
}  // namespace ostrel::runtime
