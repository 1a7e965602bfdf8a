#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/wait.h"
#include "runtime_test_support.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::Pipe;
using test::run;

class WaitTest : public test::RuntimeTest {
 protected:
  std::unique_ptr<Runtime> runtime_ = test::started_runtime();
};

Task<Wake> wait_for(std::vector<int> fds, std::optional<Deadline> deadline) {
  co_return co_await wait_readable(fds, deadline);
}

enum class Act { write_data, close_write_end, nothing };

struct WakeCase {
  const char* name;
  Act act;
  std::chrono::milliseconds timeout;
  Wake expected;
};

class WaitWakes : public WaitTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WaitWakes, OnePipe) {
  const WakeCase& c = GetParam();
  Pipe pipe;
  std::thread actor([&] {
    std::this_thread::sleep_for(20ms);
    if (c.act == Act::write_data) pipe.write_byte();
    if (c.act == Act::close_write_end) pipe.close_write();
  });
  auto start = Clock::now();
  EXPECT_EQ(run(*runtime_, wait_for({pipe.read_end()}, start + c.timeout)), c.expected);
  if (c.expected == Wake::deadline) {
    EXPECT_GE(Clock::now() - start, c.timeout);
  }
  actor.join();
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitWakes,
    ::testing::Values(WakeCase{"data", Act::write_data, 60s, Wake::ready},
                      WakeCase{"end_of_stream", Act::close_write_end, 60s, Wake::ready},
                      WakeCase{"deadline", Act::nothing, 50ms, Wake::deadline}),
    [](const auto& info) { return std::string(info.param.name); });

struct TieCase {
  const char* name;
  Act before;
  Wake expected;
};

class WaitTies : public WaitTest, public ::testing::WithParamInterface<TieCase> {};

// A deadline that has passed before the wait: the wait does not suspend, and what is already
// readable wins over the deadline.
TEST_P(WaitTies, PassedDeadline) {
  const TieCase& c = GetParam();
  Pipe pipe;
  if (c.before == Act::write_data) pipe.write_byte();
  if (c.before == Act::close_write_end) pipe.close_write();
  EXPECT_EQ(run(*runtime_, wait_for({pipe.read_end()}, Clock::now() - 1ms)), c.expected);
}

void PrintTo(const TieCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitTies,
    ::testing::Values(TieCase{"data_waiting", Act::write_data, Wake::ready},
                      TieCase{"end_of_stream_waiting", Act::close_write_end, Wake::ready},
                      TieCase{"nothing_waiting", Act::nothing, Wake::deadline}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaitTest, AnyOfSeveralDescriptorsEndsTheWait) {
  Pipe first, second, third;
  std::thread actor([&] {
    std::this_thread::sleep_for(20ms);
    third.write_byte();
  });
  EXPECT_EQ(run(*runtime_,
                wait_for({first.read_end(), second.read_end(), third.read_end()}, std::nullopt)),
            Wake::ready);
  actor.join();
}

TEST_F(WaitTest, DescriptorTheKernelCannotWatchCountsAsReady) {
  char path[] = "/tmp/ostrel-wait-XXXXXX";
  int file = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(file, 0);
  unlink(path);
  Pipe pipe;
  EXPECT_EQ(run(*runtime_, wait_for({pipe.read_end(), file}, Clock::now() + 60s)), Wake::ready);
  EXPECT_EQ(run(*runtime_, wait_for({-1}, Clock::now() + 60s)), Wake::ready);
  close(file);
}

Task<Wake> stale_report(int first, int second, Pipe& second_pipe) {
  int both[] = {first, second};
  Wake woke = co_await wait_readable(both, std::nullopt);
  char byte;
  if (read(first, &byte, 1) != 1) co_return Wake::ready;
  // `second` stays registered, armed for the wait that just ended.
  second_pipe.write_byte();
  int only_first[] = {first};
  Wake later = co_await wait_readable(only_first, Clock::now() + 50ms);
  co_return woke == Wake::ready ? later : Wake::ready;
}

TEST_F(WaitTest, ReadinessMeantForAnEndedWaitDoesNotWakeTheNextOne) {
  Pipe first, second;
  first.write_byte();
  EXPECT_EQ(run(*runtime_, stale_report(first.read_end(), second.read_end(), second)),
            Wake::deadline);
}

// What one try saw: the order in which the sleepers woke, and whether every one of them was
// asleep before its deadline.
struct SleepOrder {
  std::vector<int> order;
  bool all_in_time = true;
};

Task<void> sleep_and_record(Deadline until, int id, std::mutex& mutex, SleepOrder& seen) {
  const bool in_time = Clock::now() < until;
  co_await sleep_until(until);
  std::lock_guard lock(mutex);
  seen.order.push_back(id);
  if (!in_time) seen.all_in_time = false;
}

// Spawns the sleepers from the one worker itself, so that their deadlines are counted from
// the moment they are queued.
Task<void> spawn_sleepers(Runtime& runtime, const std::vector<int>& offsets,
                          std::chrono::milliseconds margin, std::mutex& mutex, SleepOrder& seen) {
  const Deadline base = Clock::now() + margin;
  for (int offset : offsets) {
    // Pairs share a deadline; within a pair the one spawned first sleeps first.
    runtime.spawn(sleep_and_record(base + (offset / 2) * 2ms, offset, mutex, seen));
  }
  co_return;
}

SleepOrder sleep_in_order(const std::vector<int>& offsets, std::chrono::milliseconds margin) {
  std::mutex mutex;
  SleepOrder seen;
  auto single = test::started_runtime(1);  // one worker: resumption order is run order
  run(*single, spawn_sleepers(*single, offsets, margin, mutex, seen));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return seen.order.size() == offsets.size();
  }));
  single->shutdown();
  return seen;
}

TEST_F(WaitTest, SleepersWakeInDeadlineOrder) {
  std::vector<int> offsets(20);
  std::iota(offsets.begin(), offsets.end(), 0);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  std::vector<int> expected;
  for (int pair = 0; pair < 10; ++pair) {
    for (int offset : offsets) {
      if (offset / 2 == pair) expected.push_back(offset);
    }
  }
  // A try in which a sleeper was queued after its deadline (a loaded machine) proves
  // nothing; it is repeated with a longer margin.
  for (auto margin = 30ms; margin <= 3840ms; margin *= 2) {
    SleepOrder seen = sleep_in_order(offsets, margin);
    if (!seen.all_in_time) continue;
    EXPECT_EQ(seen.order, expected);
    return;
  }
  GTEST_SKIP() << "the sleepers were never all queued before their deadlines";
}

TEST_F(WaitTest, EmptyDescriptorListIsASleep) {
  auto start = Clock::now();
  EXPECT_EQ(run(*runtime_, wait_for({}, start + 30ms)), Wake::deadline);
  EXPECT_GE(Clock::now() - start, 30ms);
}

struct StressTally {
  std::atomic<long> bytes{0};
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
};

// Reads its pipe to the end with short deadlines, so that events and timers keep racing.
// A wrong resumption shows as `ready` with nothing to read, or `deadline` too early.
Task<void> drain(int fd, std::chrono::microseconds patience, StressTally& tally) {
  int fds[] = {fd};
  for (;;) {
    char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      tally.bytes += got;
      continue;
    }
    if (got == 0) break;
    Deadline deadline = Clock::now() + patience;
    Wake wake = co_await wait_readable(fds, deadline);
    if (wake == Wake::deadline && Clock::now() < deadline) ++tally.failures;
    if (wake == Wake::ready) {
      char peek;
      ssize_t seen = read(fd, &peek, 1);
      if (seen < 0) {
        ++tally.failures;
      } else {
        tally.bytes += seen;
        if (seen == 0) break;
      }
    }
  }
  ++tally.finished;
}

TEST_F(WaitTest, ManyConcurrentWaitsEachResumeOnce) {
  constexpr int task_count = 1000;
  constexpr int bytes_per_pipe = 20;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4 * task_count && limit.rlim_max >= 4 * task_count) {
    limit.rlim_cur = 4 * task_count;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < task_count; ++i) pipes.push_back(std::make_unique<Pipe>());
  StressTally tally;
  std::mt19937 random(11);
  auto runtime = test::started_runtime();  // after the state its tasks use
  for (int i = 0; i < task_count; ++i) {
    auto patience = std::chrono::microseconds(random() % 3000);
    runtime->spawn(drain(pipes[i]->read_end(), patience, tally));
  }
  std::vector<int> order(task_count);
  std::iota(order.begin(), order.end(), 0);
  for (int round = 0; round < bytes_per_pipe; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order) pipes[i]->write_byte();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
  for (auto& pipe : pipes) pipe->close_write();
  ASSERT_TRUE(test::eventually([&] { return tally.finished == task_count; }, 60s));
  EXPECT_EQ(tally.bytes, long{task_count} * bytes_per_pipe);
  EXPECT_EQ(tally.failures, 0);
}

}  // namespace
}  // namespace ostrel::runtime
