#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/timer_queue.h"

namespace ostrel::runtime::detail {
namespace {

using namespace std::chrono_literals;

struct Insert {
  std::uint32_t id;
  int at_ms;
};

struct Case {
  std::string name;
  std::vector<Insert> inserts;
  std::vector<std::uint32_t> removed;
  std::vector<std::uint32_t> expected;  // order in which pop_due gives the rest
};

class TimerQueueOrder : public ::testing::TestWithParam<Case> {};

TEST_P(TimerQueueOrder, PopsEarliestFirst) {
  const Case& c = GetParam();
  const Deadline base = Clock::now();
  TimerQueue queue;
  for (const Insert& insert : c.inserts) queue.insert(insert.id, base + insert.at_ms * 1ms);
  for (std::uint32_t id : c.removed) EXPECT_TRUE(queue.remove(id));
  for (std::uint32_t id : c.removed) EXPECT_FALSE(queue.remove(id));

  std::vector<std::uint32_t> popped;
  while (std::optional<std::uint32_t> id = queue.pop_due(base + 1h)) popped.push_back(*id);
  EXPECT_EQ(popped, c.expected);
  EXPECT_FALSE(queue.earliest());
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerQueueOrder,
    ::testing::Values(
        Case{"reverse_inserts", {{0, 50}, {1, 40}, {2, 30}, {3, 20}, {4, 10}}, {}, {4, 3, 2, 1, 0}},
        Case{"equal_deadlines_in_insertion_order",
             {{7, 5}, {3, 5}, {9, 5}, {1, 1}},
             {},
             {1, 7, 3, 9}},
        Case{"remove_root", {{0, 10}, {1, 20}, {2, 30}}, {0}, {1, 2}},
        Case{"remove_last", {{0, 10}, {1, 20}, {2, 30}}, {2}, {0, 1}},
        // Removing from the middle moves the last entry into a hole in another branch, where
        // it may belong above its new place.
        Case{"remove_middle_moves_last_up",
             {{0, 1}, {1, 100}, {2, 2}, {3, 101}, {4, 102}, {5, 3}, {6, 4}},
             {4},
             {0, 2, 5, 6, 1, 3}},
        Case{"remove_all", {{0, 1}, {1, 2}}, {1, 0}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(TimerQueue, PopsOnlyWhatIsDue) {
  const Deadline base = Clock::now();
  TimerQueue queue;
  queue.insert(0, base + 10ms);
  queue.insert(1, base + 20ms);
  EXPECT_EQ(queue.earliest(), base + 10ms);
  EXPECT_FALSE(queue.pop_due(base + 9ms));
  EXPECT_EQ(queue.pop_due(base + 10ms), 0u);
  EXPECT_FALSE(queue.pop_due(base + 10ms));
  EXPECT_EQ(queue.earliest(), base + 20ms);
  queue.insert(0, base + 5ms);  // an id can come back once it is out
  EXPECT_EQ(queue.pop_due(base + 30ms), 0u);
  EXPECT_EQ(queue.pop_due(base + 30ms), 1u);
}

}  // namespace
}  // namespace ostrel::runtime::detail
