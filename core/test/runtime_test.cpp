/*
 * Takes runtimes through their whole life, with tasks spawned before the start, run on named
 * workers, left by an exception, parked at shutdown or handed in after it. Spawned tasks return
 * nothing to the test, so they report through atomics, or a set under a mutex, which the test
 * polls or reads afterwards. Probes count destroyed frames and so show that a parked or never-run
 * task is gone. The shared state is declared before the runtime, so that it outlives the frames
 * that refer to it.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime_test_support.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::Probe;
using test::run;
using RuntimeLifecycle = test::RuntimeTest;

Task<std::string> thread_name_task() {
  co_return test::this_thread_name();
}

// The configured name and the one the system reports. Linux keeps 15 characters of a thread name,
// so the 18 of "a-name-of-twenty-b" come back as "a-name-of-twent".
struct NameCase {
  const char* name;
  const char* seen;
};

class WorkerNames : public test::RuntimeTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WorkerNames, WorkersCarryTheConfiguredName) {
  auto runtime = test::started_runtime(2, GetParam().name);
  EXPECT_EQ(run(*runtime, thread_name_task()), GetParam().seen);
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << '"' << c.name << "\" seen as \"" << c.seen << '"';
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerNames,
                         ::testing::Values(NameCase{"ostrel-git", "ostrel-git"},
                                           NameCase{"a-name-of-twenty-b", "a-name-of-twent"}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores here, so
                           // "ostrel-git" becomes "ostrel_git".
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST_F(RuntimeLifecycle, EachRuntimeRunsItsTasksOnItsOwnWorkers) {
  auto first = test::started_runtime(2, "ostrel-first");
  auto second = test::started_runtime(2, "ostrel-second");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(run(*first, thread_name_task()), "ostrel-first");
    EXPECT_EQ(run(*second, thread_name_task()), "ostrel-second");
  }
}

Task<void> occupy_a_worker(std::mutex& mutex, std::set<std::thread::id>& seen,
                           std::atomic<int>& done) {
  {
    // Held for the insert alone; kept through the sleep, it would make the workers take turns.
    std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
  }
  std::this_thread::sleep_for(2ms);  // a blocking step keeps this worker busy
  ++done;
  co_return;
}

TEST_F(RuntimeLifecycle, LoadSpreadsOverAllWorkers) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> done = 0;
  auto runtime = test::started_runtime(2);
  // Some 80 ms of blocking for a single worker, which leaves the second ample time to take a
  // share.
  for (int i = 0; i < 40; ++i) runtime->spawn(occupy_a_worker(mutex, seen, done));
  // A task raises done after its insert, so at 40 the set is complete.
  ASSERT_TRUE(test::eventually([&] { return done == 40; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

Task<void> count_run(std::atomic<int>& runs) {
  ++runs;
  co_return;
}

TEST_F(RuntimeLifecycle, TasksSpawnedBeforeStartRunOnceStarted) {
  std::atomic<int> runs = 0;
  // Made by hand, since started_runtime gives back a runtime that already runs.
  auto created = Runtime::create(RuntimeSettings{2, "ostrel-test"});
  ASSERT_TRUE(created);
  std::unique_ptr<Runtime> runtime = std::move(created).value();
  for (int i = 0; i < 3; ++i) runtime->spawn(count_run(runs));
  // Time for a task that runs too early to show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs, 0);
  ASSERT_FALSE(runtime->start());
  EXPECT_TRUE(test::eventually([&] { return runs == 3; }));
}

Task<void> throw_from_root() {
  throw std::runtime_error("nobody listens");
  // Makes this a coroutine, so that the exception is thrown on a worker and not in the call that
  // creates the task.
  co_return;
}

TEST_F(RuntimeLifecycle, ExceptionLeavingASpawnedTaskEndsOnlyThatTask) {
  std::atomic<int> runs = 0;
  auto runtime = test::started_runtime();
  runtime->spawn(throw_from_root());
  // Its run shows that the exception ended neither the process nor the runtime.
  runtime->spawn(count_run(runs));
  EXPECT_TRUE(test::eventually([&] { return runs == 1; }));
}

// The ways a task can be parked when the runtime goes away.
Task<void> parked_on_pipe(int fd, Probe probe, std::atomic<int>& parked) {
  // As a local of the body, the probe is counted only if destroying the suspended frame also
  // destroys its locals.
  Probe local = std::move(probe);
  int fds[] = {fd};
  // Raised before the wait, so the count says that the task got this far, not that it is suspended
  // yet.
  ++parked;
  co_await wait_readable(fds, std::nullopt);
  ADD_FAILURE() << "resumed after shutdown";
}

Task<void> parked_on_timer(Probe probe, std::atomic<int>& parked) {
  Probe local = std::move(probe);
  ++parked;
  co_await sleep_until(Clock::now() + 1h);
  ADD_FAILURE() << "resumed after shutdown";
}

Task<void> parked_on_semaphore(Semaphore& semaphore, Probe probe, std::atomic<int>& parked) {
  Probe local = std::move(probe);
  ++parked;
  auto permit = co_await semaphore.acquire_until(Clock::now() + 1h);
  ADD_FAILURE() << "resumed after shutdown";
}

Task<void> parked_in_nested_task(int fd, Probe probe, std::atomic<int>& parked) {
  Probe local = std::move(probe);
  // The inner task gets a null probe and raises parked; the counted probe is the outer task's, so
  // destruction must reach the awaiting frame too.
  co_await parked_on_pipe(fd, Probe(nullptr), parked);
}

TEST_F(RuntimeLifecycle, ShutdownDestroysSuspendedTasksPromptly) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> parked = 0;
  Semaphore semaphore(0);
  std::vector<std::unique_ptr<test::Pipe>> pipes;
  auto runtime = test::started_runtime();
  constexpr int per_kind = 10;
  // Each round spawns four tasks, each with one counting probe: 40 in all after ten rounds.
  for (int i = 0; i < per_kind; ++i) {
    pipes.push_back(std::make_unique<test::Pipe>());
    runtime->spawn(parked_on_pipe(pipes.back()->read_end(), Probe(destroyed), parked));
    pipes.push_back(std::make_unique<test::Pipe>());
    runtime->spawn(parked_in_nested_task(pipes.back()->read_end(), Probe(destroyed), parked));
    runtime->spawn(parked_on_timer(Probe(destroyed), parked));
    runtime->spawn(parked_on_semaphore(semaphore, Probe(destroyed), parked));
  }
  ASSERT_TRUE(test::eventually([&] { return parked == 4 * per_kind; }));
  // The semaphore tasks raise parked before they acquire, so their queue needs a wait of its own.
  ASSERT_TRUE(test::eventually([&] { return semaphore.queued() == per_kind; }));
  EXPECT_EQ(destroyed->load(), 0);

  auto start = std::chrono::steady_clock::now();
  runtime->shutdown();
  // The timers have an hour to go, so shutdown cannot have waited for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Read while the runtime object still exists: shutdown itself must destroy the frames, not the
  // destructor later.
  EXPECT_EQ(destroyed->load(), 4 * per_kind);
  EXPECT_EQ(semaphore.queued(), 0u);

  for (auto& pipe : pipes) pipe->write_byte();  // nobody may be listening any more
  runtime->shutdown();                          // idempotent
}

Task<void> must_not_run(Probe, std::atomic<int>& runs) {
  ++runs;
  co_return;
}

TEST_F(RuntimeLifecycle, SpawnAfterShutdownDestroysTheTaskUnrun) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> runs = 0;
  auto runtime = test::started_runtime();
  runtime->shutdown();
  runtime->spawn(must_not_run(Probe(destroyed), runs));
  // Checked without polling, as spawn must have dropped the task by the time it returns.
  EXPECT_EQ(runs, 0);
  EXPECT_GE(destroyed->load(), 1);
}

TEST_F(RuntimeLifecycle, ConcurrentShutdownsBothReturnAfterTheWork) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> parked = 0;
  auto runtime = test::started_runtime();
  for (int i = 0; i < 20; ++i) runtime->spawn(parked_on_timer(Probe(destroyed), parked));
  ASSERT_TRUE(test::eventually([&] { return parked == 20; }));
  std::thread other([&] { runtime->shutdown(); });
  runtime->shutdown();
  // Whichever call came second must have waited for the first: nothing is joined yet, and all 20
  // frames must be gone.
  EXPECT_EQ(destroyed->load(), 20);
  other.join();
}

TEST_F(RuntimeLifecycle, DestroyingAnUnstartedRuntimeDropsItsTasks) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> runs = 0;
  {
    // The result owns the runtime, so the end of this block destroys it, with neither start nor
    // shutdown called.
    auto created = Runtime::create(RuntimeSettings{2, "ostrel-test"});
    ASSERT_TRUE(created);
    created.value()->spawn(must_not_run(Probe(destroyed), runs));
  }
  EXPECT_EQ(runs, 0);
  EXPECT_GE(destroyed->load(), 1);
}

}  // namespace
}  // namespace ostrel::runtime
