#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/poller.h"
#include "runtime_test_support.h"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;
using PollerTest = runtime::test::RuntimeTest;

std::unique_ptr<Poller> make_poller() {
  auto poller = Poller::create();
  if (!poller) throw std::runtime_error("poller: " + poller.error().message());
  return std::move(poller).value();
}

TEST_F(PollerTest, ReportsReadinessOncePerWatch) {
  auto poller = make_poller();
  runtime::test::Pipe pipe;
  std::array<std::uint64_t, 8> tokens{};
  ASSERT_FALSE(poller->watch(pipe.read_end(), 7));
  EXPECT_EQ(poller->wait(tokens, 0ms), 0u);

  pipe.write_byte();
  ASSERT_EQ(poller->wait(tokens, 5s), 1u);
  EXPECT_EQ(tokens[0], 7u);
  EXPECT_EQ(poller->wait(tokens, 0ms), 0u) << "still readable, but reported already";

  ASSERT_FALSE(poller->watch(pipe.read_end(), 8)) << "watching again re-arms";
  ASSERT_EQ(poller->wait(tokens, 5s), 1u);
  EXPECT_EQ(tokens[0], 8u);
}

TEST_F(PollerTest, ReportsHangUp) {
  auto poller = make_poller();
  runtime::test::Pipe pipe;
  std::array<std::uint64_t, 8> tokens{};
  ASSERT_FALSE(poller->watch(pipe.read_end(), 1));
  pipe.close_write();
  ASSERT_EQ(poller->wait(tokens, 5s), 1u);
  EXPECT_EQ(tokens[0], 1u);
}

TEST_F(PollerTest, WakeEndsAWaitWithoutReports) {
  auto poller = make_poller();
  std::array<std::uint64_t, 8> tokens{};
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    poller->wake();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poller->wait(tokens, std::nullopt), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  waker.join();
}

// A waiter already inside the wait must see what another thread watches after it went in,
// not only after its own timeout (poll(2) waits on a copy of what was watched then).
TEST_F(PollerTest, ReportsADescriptorWatchedWhileAnotherThreadWaits) {
  auto poller = make_poller();
  runtime::test::Pipe pipe;
  pipe.write_byte();
  std::atomic<bool> reported{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    std::array<std::uint64_t, 8> tokens{};
    // A wait may end early without reports; each one alone would last the 10 s.
    while (!reported && std::chrono::steady_clock::now() - start < 30s) {
      const std::size_t count = poller->wait(tokens, 10s);
      for (std::size_t i = 0; i < count; ++i) reported = reported || tokens[i] == 5;
    }
  });
  std::this_thread::sleep_for(50ms);  // let it go into the wait
  ASSERT_FALSE(poller->watch(pipe.read_end(), 5));
  waiter.join();
  EXPECT_TRUE(reported);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PollerTest, TimeoutEndsAWait) {
  auto poller = make_poller();
  std::array<std::uint64_t, 8> tokens{};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poller->wait(tokens, 20ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(PollerTest, RefusesWhatItCannotWatch) {
  auto poller = make_poller();
  EXPECT_EQ(poller->watch(-1, 1).value(), EBADF);
  char path[] = "/tmp/ostrel-poller-XXXXXX";
  int file = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(file, 0);
  unlink(path);
  // A regular file is always ready: refused (epoll), or reported at once (poll).
  std::array<std::uint64_t, 8> tokens{};
  const std::error_code refused = poller->watch(file, 1);
  if (refused) {
    EXPECT_EQ(refused.value(), EPERM);
  } else {
    ASSERT_EQ(poller->wait(tokens, 5s), 1u);
    EXPECT_EQ(tokens[0], 1u);
  }
  close(file);
}

}  // namespace
}  // namespace ostrel::platform
