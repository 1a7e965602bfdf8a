#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

class SemaphoreTest : public test::RuntimeTest {
 protected:
  std::unique_ptr<Runtime> runtime_ = test::started_runtime();
};

Task<bool> acquire_by(Semaphore& semaphore, Deadline deadline) {
  std::optional<Permit> permit = co_await semaphore.acquire_until(deadline);
  co_return permit.has_value();
}

TEST_F(SemaphoreTest, FreePermitIsTakenEvenWithThePassedDeadline) {
  Semaphore semaphore(1);
  EXPECT_TRUE(run(*runtime_, acquire_by(semaphore, Clock::now() - 1s)));
  EXPECT_EQ(semaphore.available(), 1u) << "the permit went back with the task's frame";
  std::optional<Permit> held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(run(*runtime_, acquire_by(semaphore, Clock::now() - 1s)));
  EXPECT_FALSE(semaphore.try_acquire());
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
  std::optional<Permit> held = semaphore.try_acquire();
  std::mutex mutex;
  std::vector<int> order;
  constexpr int count = 8;
  for (int id = 0; id < count; ++id) {
    runtime_->spawn(take_in_turn(semaphore, id, mutex, order));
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
  std::optional<Permit> held = semaphore.try_acquire();
  auto start = Clock::now();
  EXPECT_FALSE(run(*runtime_, acquire_by(semaphore, start + 30ms)));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(semaphore.queued(), 0u);
  held.reset();
  EXPECT_EQ(semaphore.available(), 1u) << "nobody is queued to receive it";
}

TEST_F(SemaphoreTest, ReturnedPermitGoesToTheWaiterNotToABarger) {
  Semaphore semaphore(1);
  std::optional<Permit> held = semaphore.try_acquire();
  std::atomic<bool> got = false;
  std::atomic<bool> finish = false;
  runtime_->spawn(
      [](Semaphore& s, std::atomic<bool>& got, std::atomic<bool>& finish) -> Task<void> {
        std::optional<Permit> permit = co_await s.acquire_until(Clock::now() + 60s);
        got = permit.has_value();
        while (!finish) co_await sleep_until(Clock::now() + 1ms);
      }(semaphore, got, finish));
  ASSERT_TRUE(test::eventually([&] { return semaphore.queued() == 1; }));
  EXPECT_FALSE(semaphore.try_acquire()) << "no permit is free";
  held.reset();
  EXPECT_FALSE(semaphore.try_acquire()) << "the permit was handed to the waiter";
  EXPECT_TRUE(test::eventually([&] { return got.load(); }));
  finish = true;
  ASSERT_TRUE(test::eventually([&] { return semaphore.available() == 1; }));
  EXPECT_TRUE(semaphore.try_acquire());
}

// A permit that comes back in the same moment as the waiter's deadline is taken. One worker,
// kept busy past the deadline by a blocking step, makes "the same moment" exact.
enum class Returner { task_woken_with_the_deadline, blocking_step_before_timers };

class SemaphoreTie : public test::RuntimeTest, public ::testing::WithParamInterface<Returner> {};

TEST_P(SemaphoreTie, PermitReturnedAtTheDeadlineIsTaken) {
  auto single = test::started_runtime(1);
  Semaphore semaphore(1);
  const Deadline deadline = Clock::now() + 100ms;
  std::optional<Permit> held_by_test;
  std::atomic<bool> holder_ready = false;
  if (GetParam() == Returner::task_woken_with_the_deadline) {
    // Sleeps until the waiter's deadline; both timers are found due together, this one first.
    single->spawn([](Semaphore& s, Deadline d, std::atomic<bool>& ready) -> Task<void> {
      std::optional<Permit> permit = s.try_acquire();
      ready = true;
      co_await sleep_until(d);
    }(semaphore, deadline, holder_ready));
    ASSERT_TRUE(test::eventually([&] { return holder_ready.load(); }));
  } else {
    held_by_test = semaphore.try_acquire();
  }
  std::optional<bool> taken;
  std::atomic<bool> done = false;
  single->spawn([](Semaphore& s, Deadline d, std::optional<bool>& taken,
                   std::atomic<bool>& done) -> Task<void> {
    taken = (co_await s.acquire_until(d)).has_value();
    done = true;
  }(semaphore, deadline, taken, done));
  ASSERT_TRUE(test::eventually([&] { return semaphore.queued() == 1; }));
  single->spawn([](Deadline d, std::optional<Permit>& held) -> Task<void> {
    std::this_thread::sleep_until(d + 30ms);
    held.reset();
    co_return;
  }(deadline, held_by_test));
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
  EXPECT_EQ(taken, true);
  EXPECT_EQ(semaphore.available(), 1u);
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
  for (int i = GetParam().holders_on_runtime; i < permits; ++i) {
    held_by_test.push_back(semaphore.try_acquire());
  }
  auto runtime = test::started_runtime();
  std::atomic<int> holding = 0;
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

Task<Runtime*> acquire_and_report_runtime(Semaphore& semaphore) {
  std::optional<Permit> permit = co_await semaphore.acquire_until(Clock::now() + 60s);
  co_return permit ? Runtime::current() : nullptr;
}

TEST_F(SemaphoreTest, WaiterIsResumedOnItsOwnRuntime) {
  auto other = test::started_runtime(1, "ostrel-other");
  Semaphore semaphore(1);
  std::atomic<bool> holding = false;
  std::atomic<bool> release = false;
  other->spawn(
      [](Semaphore& s, std::atomic<bool>& holding, std::atomic<bool>& release) -> Task<void> {
        std::optional<Permit> permit = s.try_acquire();
        holding = true;
        while (!release) co_await sleep_until(Clock::now() + 1ms);
      }(semaphore, holding, release));
  ASSERT_TRUE(test::eventually([&] { return holding.load(); }));
  std::thread releaser([&] {
    test::eventually([&] { return semaphore.queued() == 1; });
    release = true;
  });
  EXPECT_EQ(run(*runtime_, acquire_and_report_runtime(semaphore)), runtime_.get());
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
  for (int i = 0; i < tasks; ++i) {
    runtime_->spawn(contend(semaphore, inside, most, finished, i % 7 == 0 ? 0 : i % 40));
  }
  ASSERT_TRUE(test::eventually([&] { return finished == tasks; }, 60s));
  EXPECT_LE(most.load(), permits);
  EXPECT_EQ(semaphore.queued(), 0u);
  EXPECT_EQ(semaphore.available(), std::size_t{permits});
}

}  // namespace
}  // namespace ostrel::runtime
