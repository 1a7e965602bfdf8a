// A wait the kernel cannot register (epoll_ctl ENOMEM or ENOSPC) ends the read with io: git
// is killed and the permit goes back, with no spin. EBADF and EPERM count as readable, so
// the read goes on.

#include <errno.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "git/exit_status.h"
#include "git/process_limit.h"
#include "git/run.h"
#include "git_runtime_support.h"
#include "git_test_support.h"
#include "runtime/watch_fault.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

std::chrono::microseconds cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct FaultCase {
  const char* name;
  int error;
  unsigned failing;     // how many registrations fail
  std::string message;  // empty: the read succeeds
};

// In the running libc's words: glibc and musl word some errors differently.
std::string wait_failed(int error) {
  return "could not wait for git status: " + os_error_text(error);
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class WaitFailure : public testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override {
    runtime::detail::fail_next_watches(0, 0);
    if (runtime_) runtime_->shutdown();
  }

  test::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_ = test::start_runtime();
};

TEST_P(WaitFailure, EndsTheReadOrCountsAsReadable) {
  const FaultCase& c = GetParam();
  ASSERT_NE(runtime_, nullptr);
  const bool fails = !c.message.empty();
  // A git that must be killed where the read fails, and one that finishes where it goes on.
  test::write_fake_git(dir_ / "bin", fails ? "exec /bin/sleep 30" : "/bin/sleep 0.2; printf ok");
  const auto cpu_before = cpu_time();
  const auto started = Clock::now();
  runtime::detail::fail_next_watches(c.error, c.failing);
  auto result = test::block_on(*runtime_, run_git_status(dir_.path(), {{"PATH", dir_ / "bin"}},
                                                         Clock::now() + 20s, 1 << 20));
  runtime::detail::fail_next_watches(0, 0);
  ASSERT_TRUE(result.has_value());
  if (!fails) {
    ASSERT_TRUE(result->ok()) << result->error().message;
    EXPECT_EQ(result->value().stdout_bytes, "ok");
  } else {
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, WorktreeErrorKind::io);
    EXPECT_EQ(result->error().message, c.message);
    EXPECT_FALSE(result->error().exit_code.has_value());
    EXPECT_LT(Clock::now() - started, 10s) << "git was not killed";
  }
  EXPECT_LT(cpu_time() - cpu_before, 2s) << "spun";
  EXPECT_EQ(git_process_limit().available(), kGitProcessPermits);
  EXPECT_TRUE(test::no_children_left());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, WaitFailure,
    testing::Values(FaultCase{"OutOfMemoryOnce", ENOMEM, 1, wait_failed(ENOMEM)},
                    FaultCase{"OutOfWatchesForGood", ENOSPC, 1000000, wait_failed(ENOSPC)},
                    FaultCase{"BadDescriptorCountsAsReadable", EBADF, 1, ""},
                    FaultCase{"NotPollableCountsAsReadable", EPERM, 3, ""}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
