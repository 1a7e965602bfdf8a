// GitChild, the capture and the termination step on both paths: with an exit event, and
// without one (systems or kernels without it, where git's exit is polled and signals go by
// pid). And on both, every kill reaches what git started where the system lists children.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "git/capture.h"
#include "capability_support.h"
#include "git/process_tree_detail.h"
#include "git_capture_support.h"
#include "git_child_support.h"
#include "git_runtime_support.h"
#include "git_test_support.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using test::ExitEventUse;

using Outcome = test::Captured;

// A capture that never ends by itself and owns its child, as a read does: shutting the
// runtime down drops it.
runtime::Task<void> capture_forever(GitChild child) {
  std::string out, err;
  UniqueFd out_fd = child.take_stdout();
  UniqueFd err_fd = child.take_stderr();
  co_await capture_git_output(child, out_fd.get(), err_fd.get(), out, err, Clock::now() + 1h,
                              1 << 20);
}

class ChildPaths : public test::CaptureFixture<testing::TestWithParam<ExitEventUse>> {
 protected:
  void SetUp() override {
    if (GetParam() == ExitEventUse::with_event) OSTREL_NEEDS_EXIT_EVENT;
    CaptureFixture::SetUp();
  }

  GitChild start(const std::string& script) {
    return test::start_shell(script, dir_.path(), GetParam());
  }

  std::string pid_file() const { return dir_ / "pids"; }
};

// git's children and grandchildren, and one that keeps starting more; each pid goes to
// $OUT/pids once it exists. Six are there before the script signals readiness by its
// last line.
constexpr const char* kTree =
    "/bin/sleep 30 & echo $! >> \"$OUT/pids\"\n"
    "/bin/sh -c '/bin/sleep 30 & echo $! >> \"$OUT/pids\"; /bin/sleep 30 & echo $! >> "
    "\"$OUT/pids\"; wait' & echo $! >> \"$OUT/pids\"\n"
    "(while :; do /bin/sleep 30 & echo $! >> \"$OUT/pids\"; /bin/sleep 0.02; done) &\n"
    "echo $! >> \"$OUT/pids\"\n"
    "exec /bin/sleep 30";
constexpr std::size_t kTreeReady = 6;

TEST_P(ChildPaths, ExitIsSeenWithBothStreams) {
  GitChild child = start("echo out; echo err >&2; exit 3");
  const auto started = Clock::now();
  Outcome outcome = capture(child, Clock::now() + 20s);
  ASSERT_TRUE(outcome.result.ok());
  EXPECT_EQ(outcome.result.value(), 3 << 8);
  EXPECT_EQ(outcome.out, "out\n");
  EXPECT_EQ(outcome.err, "err\n");
  EXPECT_TRUE(outcome.reaped);
  EXPECT_LT(Clock::now() - started, 10s);
}

// git exits, a process it left holds stdout: the exit is still seen, the deadline ends the
// capture, and nothing is signalled, since git is reaped.
TEST_P(ChildPaths, ExitBehindAnOpenPipeEndsAtTheDeadlineWithoutASignal) {
  GitChild child = start("/bin/sleep 30 & echo $! > \"$OUT/pids\"; exit 0");
  Outcome outcome = capture(child, Clock::now() + 300ms);
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error().kind, CaptureFailure::Kind::timed_out);
  EXPECT_TRUE(outcome.reaped);
  EXPECT_EQ(outcome.wait_status, 0);
  const std::vector<pid_t> holder = test::read_pids(pid_file());
  ASSERT_EQ(holder.size(), 1u);
  EXPECT_FALSE(test::process_dead(holder[0]));
  ::kill(holder[0], SIGKILL);
}

struct KillCase {
  const char* name;
  std::string script;
  std::size_t limit;
  CaptureFailure::Kind kind;
};


TEST_P(ChildPaths, TimeoutAndLimitKillGit) {
  const KillCase cases[] = {
      {"timeout", "echo warn >&2; exec /bin/sleep 30", 1 << 20, CaptureFailure::Kind::timed_out},
      {"limit", "/usr/bin/head -c 3000 /dev/zero; exec /bin/sleep 30", 2000,
       CaptureFailure::Kind::limit_exceeded},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    GitChild child = start(c.script);
    const pid_t pid = child.pid();
    Outcome outcome = capture(child, Clock::now() + 300ms, c.limit);
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(outcome.result.error().kind, c.kind);
    EXPECT_TRUE(outcome.reaped);
    EXPECT_TRUE(WIFSIGNALED(outcome.wait_status) && WTERMSIG(outcome.wait_status) == SIGKILL);
    EXPECT_TRUE(test::process_gone(pid));
  }
}

TEST_P(ChildPaths, TimedOutReadLeavesNothingGitStarted) {
  OSTREL_NEEDS_DESCENDANT_LISTING;
  GitChild child = start(kTree);
  test::wait_for_pids(pid_file(), kTreeReady);
  Outcome outcome = capture(child, Clock::now() + 200ms);
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error().kind, CaptureFailure::Kind::timed_out);
  EXPECT_TRUE(outcome.reaped);
  EXPECT_EQ(test::still_alive(test::read_pids(pid_file())), std::vector<pid_t>{});
}

TEST_P(ChildPaths, AbandonedChildTakesWhatItStartedWithIt) {
  OSTREL_NEEDS_DESCENDANT_LISTING;
  pid_t pid;
  {
    GitChild child = start(kTree);
    pid = child.pid();
    test::wait_for_pids(pid_file(), kTreeReady);
  }
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_EQ(test::still_alive(test::read_pids(pid_file())), std::vector<pid_t>{});
}

TEST_P(ChildPaths, ShutdownDuringACaptureKillsGitAndWhatItStarted) {
  OSTREL_NEEDS_DESCENDANT_LISTING;
  GitChild child = start(kTree);
  const pid_t pid = child.pid();
  test::wait_for_pids(pid_file(), kTreeReady);
  runtime_->spawn(capture_forever(std::move(child)));
  std::this_thread::sleep_for(20ms);  // let it start waiting
  runtime_->shutdown();
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_EQ(test::still_alive(test::read_pids(pid_file())), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Paths, ChildPaths,
                         testing::Values(ExitEventUse::with_event, ExitEventUse::without_event),
                         [](const testing::TestParamInfo<ExitEventUse>& info) {
                           return test::name_of(info.param);
                         });

// Both ways of listing children find the whole tree; git itself is left to its owner.
class ChildListings : public testing::TestWithParam<platform::ListingMethod> {};

TEST_P(ChildListings, FindAndKillEveryDescendant) {
  OSTREL_NEEDS_DESCENDANT_LISTING;
  if (GetParam() == platform::ListingMethod::fallback) OSTREL_NEEDS_KERNEL_FALLBACKS;
  test::TempDir dir;
  GitChild child = test::start_shell(kTree, dir.path(), ExitEventUse::with_event);
  test::wait_for_pids(dir / "pids", kTreeReady);
  ::kill(child.pid(), SIGSTOP);
  detail::kill_descendants(child.pid(), GetParam());
  EXPECT_EQ(test::still_alive(test::read_pids(dir / "pids")), std::vector<pid_t>{});
  EXPECT_FALSE(test::process_dead(child.pid()));
}

INSTANTIATE_TEST_SUITE_P(Listings, ChildListings,
                         testing::Values(platform::ListingMethod::preferred,
                                         platform::ListingMethod::fallback),
                         [](const testing::TestParamInfo<platform::ListingMethod>& info) {
                           return info.param == platform::ListingMethod::preferred
                                      ? std::string("Preferred")
                                      : std::string("Fallback");
                         });

}  // namespace
}  // namespace ostrel
