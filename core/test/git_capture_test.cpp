/*
 * Runs shell scripts in place of git and checks what a capture makes of their output, exit and
 * timing. A test starts a script through the fixture, hands the child to capture with a deadline
 * and perhaps a byte limit, then looks at the result, both buffers and the wait status. After a
 * failed capture the termination step has also run, so those tests check who was killed and who
 * was left alone. The last two tests call read_limited directly on one descriptor.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "git/capture.h"
#include "git/env.h"
#include "git/spawn.h"
#include "git_capture_support.h"
#include "git_runtime_support.h"
#include "git_test_support.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

using test::Captured;

class Capture : public test::CaptureFixture<testing::Test> {
 protected:
  // Writes the script as a fake git into dir_/bin and makes that the whole PATH, so the spawn
  // finds it instead of an installed git. Scripts therefore name outside programs by full path,
  // such as /bin/sleep, and otherwise keep to what the shell has built in. $OUT is the test's
  // temporary directory, where a script can leave files for the test.
  GitChild start(const std::string& script) {
    test::write_fake_git(dir_ / "bin", script);
    auto child = spawn_git_status(dir_.path(),
                                  build_git_env({{"PATH", dir_ / "bin"}, {"OUT", dir_.path()}}));
    EXPECT_TRUE(child.ok()) << child.error().text();
    return std::move(child).value();
  }

};

// Waits, without reaping, until the child has exited (with or without its exit event).
void wait_exited(const GitChild& child) {
  ASSERT_TRUE(test::wait_until_exited(child.pid()));
}

void wait_for_file(const std::string& path) {
  // Gives up after 2000 rounds of 5 ms, about 10 s, so a script that never writes the file fails
  // the test instead of hanging it.
  for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

TEST_F(Capture, CollectsBothStreamsAndTheExitStatus) {
  GitChild child = start("echo out; echo err >&2; exit 128");
  Captured captured = capture(child, Clock::now() + 20s);
  ASSERT_TRUE(captured.result.ok());
  // The value is a raw wait status, with the exit code in the second byte: 128 << 8 is 32768, not
  // 128.
  EXPECT_EQ(captured.result.value(), 128 << 8);
  EXPECT_EQ(captured.out, "out\n");
  EXPECT_EQ(captured.err, "err\n");
  EXPECT_TRUE(captured.reaped);
}

TEST_F(Capture, EmptyStreamsGiveEmptyBuffers) {
  GitChild child = start("exit 0");
  Captured captured = capture(child, Clock::now() + 20s);
  ASSERT_TRUE(captured.result.ok());
  EXPECT_EQ(captured.result.value(), 0);
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "");
}

TEST_F(Capture, ResultReadyAtAPassedDeadlineWins) {
  GitChild child = start("echo out; echo err >&2");
  // The deadline below is already one second past, so the child must have ended before the capture
  // starts; otherwise a timeout would be a correct result too.
  wait_exited(child);
  Captured captured = capture(child, Clock::now() - 1s);
  ASSERT_TRUE(captured.result.ok());
  EXPECT_EQ(captured.result.value(), 0);
  EXPECT_EQ(captured.out, "out\n");
  EXPECT_EQ(captured.err, "err\n");
}

TEST_F(Capture, PassedDeadlineStillReadsWhatIsThere) {
  // The file is written after both echoes, so once it exists their bytes are in the pipes. exec
  // then puts sleep in the shell's place under the same pid, so killing that pid leaves no sleep
  // behind.
  GitChild child = start("echo early; echo warn >&2; : > \"$OUT/written\"; exec /bin/sleep 30");
  const pid_t pid = child.pid();
  wait_for_file(dir_ / "written");
  Captured captured = capture(child, Clock::now() - 1s);
  ASSERT_FALSE(captured.result.ok());
  EXPECT_EQ(captured.result.error().kind, CaptureFailure::Kind::timed_out);
  EXPECT_EQ(captured.out, "early\n");
  EXPECT_EQ(captured.err, "warn\n");
  // The termination step killed and reaped it.
  EXPECT_TRUE(captured.reaped);
  EXPECT_TRUE(WIFSIGNALED(captured.wait_status) && WTERMSIG(captured.wait_status) == SIGKILL);
  EXPECT_TRUE(test::process_gone(pid));
}

// One script, its limit and what must remain of each stream. stream names the one that went over
// and is empty for cases that succeed; out_size and err_size are checked in both outcomes.
struct LimitCase {
  std::string what;
  std::string script;  // writes some bytes, then hangs unless killed
  std::size_t limit;
  bool fails;
  std::string_view stream;
  std::size_t out_size;
  std::size_t err_size;
};

class CaptureLimit : public Capture, public testing::WithParamInterface<LimitCase> {};

TEST_P(CaptureLimit, AcceptsTheLimitAndNoMore) {
  const LimitCase& c = GetParam();
  GitChild child = start(c.script);
  Captured captured = capture(child, Clock::now() + 20s, c.limit);
  EXPECT_EQ(captured.out.size(), c.out_size);
  EXPECT_EQ(captured.err.size(), c.err_size);
  if (!c.fails) {
    ASSERT_TRUE(captured.result.ok());
    EXPECT_EQ(captured.result.value(), 0);
    return;
  }
  ASSERT_FALSE(captured.result.ok());
  EXPECT_EQ(captured.result.error().kind, CaptureFailure::Kind::limit_exceeded);
  EXPECT_EQ(captured.result.error().stream, c.stream);
  EXPECT_TRUE(WIFSIGNALED(captured.wait_status) && WTERMSIG(captured.wait_status) == SIGKILL);
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.what;
}

// Each limit is tried at its edge: 20000 bytes pass with limit 20000, while 20001 fail and leave
// 20000 in the buffer. In StdoutFarMoreKeepsTheLimit the 5 bytes of "warn\n" are kept beside a
// full stdout, so the limit counts each stream by itself. Failing scripts end in a 30 s sleep, so
// that the SIGKILL status can only come from the termination step and not lose a race with a
// normal exit.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureLimit,
    testing::Values(
        LimitCase{"StdoutExactlyTheLimit", "/usr/bin/head -c 20000 /dev/zero", 20000, false, "",
                  20000, 0},
        LimitCase{"StdoutOneByteMore", "/usr/bin/head -c 20001 /dev/zero; exec /bin/sleep 30",
                  20000, true, "stdout", 20000, 0},
        LimitCase{"StdoutFarMoreKeepsTheLimit",
                  "echo warn >&2; /usr/bin/head -c 1000000 /dev/zero; exec /bin/sleep 30", 20000,
                  true, "stdout", 20000, 5},
        LimitCase{"StderrExactlyTheLimit", "/usr/bin/head -c 8192 /dev/zero >&2", 8192, false, "",
                  0, 8192},
        LimitCase{"StderrOneByteMoreDrainsNothing",
                  "/usr/bin/head -c 8193 /dev/zero >&2; exec /bin/sleep 30", 8192, true, "stderr",
                  0, 8192},
        LimitCase{"ZeroLimitAcceptsEmpty", "exit 0", 0, false, "", 0, 0},
        LimitCase{"ZeroLimitRejectsOneByte", "printf x; exec /bin/sleep 30", 0, true, "stdout", 0,
                  0}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.what; });

// git exits at once, but a process it left behind keeps stdout open: no end of stream
// comes, the deadline ends the capture, and no signal is sent since git is reaped.
TEST_F(Capture, BackgroundHolderOfStdoutEndsInTimeoutWithoutASignal) {
  GitChild child = start("/bin/sleep 30 & echo $! > \"$OUT/holder\"; echo bye >&2; exit 0");
  const auto started = Clock::now();
  Captured captured = capture(child, Clock::now() + 300ms);
  ASSERT_FALSE(captured.result.ok());
  EXPECT_EQ(captured.result.error().kind, CaptureFailure::Kind::timed_out);
  // The lower bound shows that the capture really waited for the deadline and did not stop when
  // git exited.
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_TRUE(captured.reaped);
  EXPECT_EQ(captured.wait_status, 0);
  EXPECT_EQ(captured.err, "bye\n");
  EXPECT_LT(captured.stop_took, 2s);  // the drain gives up after 100 ms
  // git exited with 0, so its script has run to the end and the file holds the pid. The holder
  // must still be alive here; the test then kills it itself, or it would sleep on for the rest of
  // its 30 s.
  const pid_t holder = std::stoi(test::read_file(dir_ / "holder"));
  EXPECT_FALSE(test::process_gone(holder));
  ::kill(holder, SIGKILL);
}

TEST_F(Capture, KilledFromOutsideIsAStatusNotAFailure) {
  // $$ is the shell's own pid, so the fake git kills itself. The capture still succeeds, and the
  // caller has to tell a signal from an exit code by the wait status.
  GitChild child = start("kill -9 $$");
  Captured captured = capture(child, Clock::now() + 20s);
  ASSERT_TRUE(captured.result.ok());
  EXPECT_TRUE(WIFSIGNALED(captured.result.value()));
  EXPECT_EQ(WTERMSIG(captured.result.value()), SIGKILL);
}

// Wraps read_limited in a task that block_on can run. The buffer is passed by pointer and must
// outlive the task. "stdout" is only the label that a failure carries, whatever fd really is.
runtime::Task<std::optional<CaptureFailure>> read_into(int fd, std::string* buffer,
                                                       std::size_t limit,
                                                       std::optional<Clock::time_point> deadline) {
  co_return co_await read_limited(fd, *buffer, "stdout", limit, deadline);
}

TEST_F(Capture, ReadLimitedKeepsWhatItReadWhenTheDeadlineEndsIt) {
  GitChild child = start("printf abc; exec /bin/sleep 30");
  UniqueFd out = child.take_stdout();
  std::string buffer;
  auto ended = test::block_on(*runtime_, read_into(out.get(), &buffer, 100, Clock::now() + 300ms));
  // The outer optional comes from block_on and the inner one holds the failure, so both must be
  // filled before the kind is read.
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->kind, CaptureFailure::Kind::timed_out);
  EXPECT_EQ(buffer, "abc");
}

TEST_F(Capture, ReadLimitedReportsAReadError) {
  // A write end is no pipe to read from: read(2) fails with EBADF.
  int fds[2];
  test::open_pipe(fds, /*nonblocking=*/true);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string buffer;
  // With no deadline given, only the failing read can end this task.
  auto ended = test::block_on(*runtime_, read_into(write_end.get(), &buffer, 100, std::nullopt));
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->kind, CaptureFailure::Kind::read_failed);
  EXPECT_EQ((*ended)->stream, "stdout");
  EXPECT_EQ((*ended)->os_error, EBADF);
}

}  // namespace
}  // namespace ostrel
