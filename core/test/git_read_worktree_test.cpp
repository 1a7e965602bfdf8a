/*
 * Runs read_worktree against shell scripts that play git, and against the real git, and checks the
 * state or error that comes back. The ReadWorktree fixture owns a temporary directory and a
 * started runtime; its read helpers build options, run the task on that runtime and block for the
 * outcome. Two tables cover failures of a running git and failures to start one, and single tests
 * cover deadlines, permits, shutdown and relative directories. Since all reads draw on the one
 * git_process_limit(), the fixture compares permits and open descriptors around a test and looks
 * for leftover children after it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "git/process_limit.h"
#include "git_runtime_support.h"
#include "git_test_support.h"
#include "lib/read_worktree.h"
#include "status/parser.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A valid status of an empty, branch-only repository.
constexpr std::string_view kCleanStatus = "# branch.oid (initial)\\0# branch.head main\\0";

class ReadWorktree : public testing::Test {
 protected:
  void SetUp() override {
    // A permit still held by an earlier test in this process would distort the queueing tests, so
    // a test starts only when the full number is free.
    ASSERT_EQ(git_process_limit().available(), kGitProcessPermits);
    runtime_ = test::start_runtime();
    ASSERT_NE(runtime_, nullptr);
    // Taken after the runtime has started, so that the descriptors the runtime itself holds belong
    // to the baseline.
    fds_before_ = test::open_fds();
  }
  void TearDown() override {
    EXPECT_EQ(git_process_limit().available(), kGitProcessPermits);
    // This must come before shutdown(): the baseline includes the runtime's own descriptors, so
    // closing them first would make the sets differ.
    EXPECT_EQ(test::open_fds(), fds_before_);
    // gtest runs TearDown even when an assertion in SetUp failed, so runtime_ may be null here.
    if (runtime_) runtime_->shutdown();
    EXPECT_TRUE(test::no_children_left());
  }

  // Options whose PATH holds only the fake git in `bin`.
  WorktreeReadOptions options(std::chrono::nanoseconds time_limit = 20s,
                              std::size_t limit = 1 << 20) {
    WorktreeReadOptions o;
    // PATH has to stay the first entry, because several tests swap the git by writing to
    // env[0].second. OUT tells the scripts where to leave pids and marker files. With only the
    // fake on PATH, scripts must call other programs by absolute path, as in /bin/sleep.
    o.env = {{"PATH", dir_ / "bin"}, {"OUT", dir_.path()}};
    o.time_limit = time_limit;
    o.max_output_bytes = limit;
    return o;
  }

  // Blocks the test thread until the task ends. If block_on gives up, the result is an io error
  // with a text of its own, so the caller's expectations fail instead of the test hanging. The
  // default `base` holds no descriptor, and a relative directory is then taken from the current
  // directory.
  WorktreeOutcome read(std::string directory, WorktreeReadOptions o, UniqueFd base = {}) {
    auto outcome = test::block_on(
        *runtime_, read_worktree(std::move(directory), std::move(o), std::move(base)));
    if (!outcome) return WorktreeError::make(WorktreeErrorKind::io, "test: read did not end");
    return std::move(*outcome);
  }

  // Installs the script as bin/git and reads the temporary directory itself. Each call rewrites
  // the script, so one test can call this several times.
  WorktreeOutcome read_with_fake(const std::string& script,
                                 std::chrono::nanoseconds time_limit = 20s,
                                 std::size_t limit = 1 << 20) {
    test::write_fake_git(dir_ / "bin", script);
    return read(dir_.path(), options(time_limit, limit));
  }

  // Declared before runtime_ and therefore destroyed after it, so the directory outlives the
  // runtime whose tasks may be using it.
  test::TempDir dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  // The descriptors open at the start of the test. A test that replaces runtime_ must take this
  // baseline again, or the comparison in TearDown fails.
  std::set<int> fds_before_;
};

struct Expected {
  WorktreeErrorKind kind;
  std::string message;
  std::string stderr_text;
  // Empty when git did not end by a normal exit or its end was not what decided the result: killed
  // by a signal, stopped at a limit, timed out or never started.
  std::optional<std::int32_t> exit_code;
};

// Compares all four parts of the error exactly. A failed ASSERT_FALSE returns only from this
// helper, so the calling test goes on with its next statement.
void expect_error(const WorktreeOutcome& outcome, const Expected& expected) {
  ASSERT_FALSE(outcome.ok()) << "expected " << expected.message;
  const WorktreeError& error = outcome.error();
  // Comparing names rather than enum values makes a mismatch readable in the test log.
  EXPECT_EQ(worktree_error_kind_name(error.kind), worktree_error_kind_name(expected.kind));
  EXPECT_EQ(error.message, expected.message);
  EXPECT_EQ(error.stderr_text, expected.stderr_text);
  EXPECT_EQ(error.exit_code, expected.exit_code);
}

struct FakeGitCase {
  std::string what;
  std::string script;
  Expected expected;
  // The cap applies to stdout and stderr separately; 1 << 20 is 1048576 bytes, far above what the
  // cases that keep the default write.
  std::size_t limit = 1 << 20;
};

class ReadWorktreeFailure : public ReadWorktree, public testing::WithParamInterface<FakeGitCase> {};

TEST_P(ReadWorktreeFailure, GivesTheRowOfTheTable) {
  const FakeGitCase& c = GetParam();
  expect_error(read_with_fake(c.script, 20s, c.limit), c.expected);
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FakeGitCase& c, std::ostream* os) {
  *os << c.what;
}

// A bad exit wins over parseable output, while output rejected after a normal exit carries code 0.
// The limit cases go just over or well over the cap: 5001 bytes against 5000, and ten bytes
// against 4, of which "0123" is kept. Their scripts then sleep for 30 seconds, so the read ends
// promptly only if it kills git at the limit, and exec makes the sleeper the very process that is
// killed. Byte \377 is not valid UTF-8 and comes back as the three-byte replacement character.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadWorktreeFailure,
    testing::Values(
        FakeGitCase{"ExitCodeWithErrorLine",
                    "echo 'fatal: not a git repository' >&2; exit 128",
                    {WorktreeErrorKind::failed, "fatal: not a git repository",
                     "fatal: not a git repository\n", 128}},
        FakeGitCase{"ExitCodeWinsOverValidOutput",
                    std::string("printf '") + std::string(kCleanStatus) + "'; exit 1",
                    {WorktreeErrorKind::failed, "git status failed: exit status: 1", "", 1}},
        FakeGitCase{"WhiteSpaceOnlyStderr",
                    "printf ' \\n\\t\\n' >&2; exit 1",
                    {WorktreeErrorKind::failed, "git status failed: exit status: 1", " \n\t\n", 1}},
        FakeGitCase{
            "BlankLinesAndCrLf",
            "printf '\\r\\n\\n  fatal: first\\r\\nsecond\\r\\n' >&2; exit 128",
            {WorktreeErrorKind::failed, "fatal: first", "\r\n\n  fatal: first\r\nsecond\r\n", 128}},
        FakeGitCase{"InvalidUtf8Stderr",
                    "printf '\\377oops\\n' >&2; exit 2",
                    {WorktreeErrorKind::failed, "\xEF\xBF\xBDoops", "\xEF\xBF\xBDoops\n", 2}},
        FakeGitCase{"KilledBySignal",
                    "kill -9 $$",
                    {WorktreeErrorKind::failed, "git status failed: signal: 9 (SIGKILL)", "",
                     std::nullopt}},
        FakeGitCase{"KilledBySignalAfterAMessage",
                    "echo 'about to go' >&2; kill -9 $$",
                    {WorktreeErrorKind::failed, "about to go", "about to go\n", std::nullopt}},
        FakeGitCase{"RejectedOutput",
                    "echo warn >&2; printf 'garbage'",
                    {WorktreeErrorKind::invalid_output,
                     "invalid git status output: missing final NUL", "warn\n", 0}},
        FakeGitCase{"StdoutOverTheLimitKillsGit",
                    "echo warn >&2; /usr/bin/head -c 5001 /dev/zero; exec /bin/sleep 30",
                    {WorktreeErrorKind::output_limit, "git status stdout exceeded 5000 bytes",
                     "warn\n", std::nullopt},
                    5000},
        FakeGitCase{"StderrOverTheLimitKeepsTheLimit",
                    "printf '0123456789' >&2; exec /bin/sleep 30",
                    {WorktreeErrorKind::output_limit, "git status stderr exceeded 4 bytes", "0123",
                     std::nullopt},
                    4}),
    [](const testing::TestParamInfo<FakeGitCase>& info) { return info.param.what; });

// Text on stderr does not turn a zero exit with valid output into an error. The "(initial)" object
// id means that there is no commit yet, so head is empty while the branch is known.
TEST_F(ReadWorktree, SucceedsAndDropsWarnings) {
  auto outcome =
      read_with_fake("echo 'warning: x' >&2; printf '" + std::string(kCleanStatus) + "'");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value().dirty_count, 0u);
  EXPECT_EQ(outcome.value().branch, "main");
  EXPECT_EQ(outcome.value().head, std::nullopt);
}

// The limit is inclusive. Once printf has turned each \0 into one NUL byte, the status has 22 + 1
// + 18 + 1 = 42 bytes: a limit of 42 passes and 41 fails.
TEST_F(ReadWorktree, StdoutOfExactlyTheLimitIsAccepted) {
  // The clean status is 42 bytes.
  auto outcome = read_with_fake("printf '" + std::string(kCleanStatus) + "'", 20s, 42);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  expect_error(
      read_with_fake("printf '" + std::string(kCleanStatus) + "'", 20s, 41),
      {WorktreeErrorKind::output_limit, "git status stdout exceeded 41 bytes", "", std::nullopt});
}

// The script writes $$ before exec, which keeps the process id, so the pid file names the process
// that later sleeps and must be killed.
TEST_F(ReadWorktree, NeverEndingGitTimesOutWithItsStderr) {
  const auto started = std::chrono::steady_clock::now();
  expect_error(
      read_with_fake("echo 'still here' >&2; echo $$ > \"$OUT/pid\"; exec /bin/sleep 30", 300ms),
      {WorktreeErrorKind::timeout, "git status timed out", "still here\n", std::nullopt});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  // Well below the 30 seconds of sleep, so passing shows that the read stopped at its deadline and
  // did not wait for the script to finish.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(test::process_gone(std::stoi(test::read_file(dir_ / "pid"))));
}

// The background sleep inherits the script's stdout, so the pipe does not reach end of file when
// the script exits. The read therefore keeps waiting until its 300 ms are over, and reports a
// timeout without an exit code although the script ended with 0.
TEST_F(ReadWorktree, GitExitedButAHolderOfStdoutRemainsTimesOut) {
  expect_error(read_with_fake("/bin/sleep 30 & echo $! > \"$OUT/holder\"; exit 0", 300ms),
               {WorktreeErrorKind::timeout, "git status timed out", "", std::nullopt});
  const pid_t holder = std::stoi(test::read_file(dir_ / "holder"));
  EXPECT_FALSE(test::process_gone(holder));  // git's descendants are not ours to kill
  ::kill(holder, SIGKILL);
}

// The columns are functions because the temporary directory exists only once a test runs, while
// the table is built beforehand. `expected` receives the final directory text, since some messages
// quote it.
struct StartCase {
  std::string what;
  std::function<std::string(const test::TempDir&)> directory;
  std::function<void(WorktreeReadOptions&, const test::TempDir&)> adjust;
  std::function<Expected(const std::string& directory)> expected;
};

class ReadWorktreeStart : public ReadWorktree, public testing::WithParamInterface<StartCase> {};

TEST_P(ReadWorktreeStart, ClassifiesAFailedStart) {
  test::write_fake_git(dir_ / "bin", "echo ran > \"$OUT/ran\"");
  test::write_file(dir_ / "file", "x");
  WorktreeReadOptions o = options();
  // Runs after the fake git is written, because one case takes away the execute permission of
  // bin/git.
  GetParam().adjust(o, dir_);
  const std::string directory = GetParam().directory(dir_);
  expect_error(read(directory, o), GetParam().expected(directory));
  // The script would have created this file, so its absence shows that no git ran, whatever error
  // was reported.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

// An empty name yields an empty directory text, not the temporary directory itself.
auto directory_in(std::string name) {
  return [name](const test::TempDir& dir) { return name.empty() ? "" : dir / name; };
}
auto keep(WorktreeReadOptions&, const test::TempDir&) {}
// Replaces the whole environment, so OUT goes away together with the usable PATH.
auto no_git(WorktreeReadOptions& o, const test::TempDir&) {
  o.env = {{"PATH", "/nonexistent"}};
}
Expected missing_worktree(const std::string& directory) {
  return {WorktreeErrorKind::missing_worktree, "working directory no longer exists: " + directory,
          "", std::nullopt};
}
Expected missing_git(const std::string&) {
  return {WorktreeErrorKind::missing_git, "git executable not found in PATH", "", std::nullopt};
}
Expected nul_byte(const std::string&) {
  return {WorktreeErrorKind::io, "could not start git: nul byte found in provided data", "",
          std::nullopt};
}

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.what;
}

// When both the directory and git are missing, the directory is reported. A regular file in place
// of the directory counts as missing too. The case with a zero time limit expects missing_worktree
// rather than timeout: a permit that is free is taken without waiting, so the start is still
// attempted.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadWorktreeStart,
    testing::Values(
        StartCase{"MissingDirectory", directory_in("gone"), keep, missing_worktree},
        StartCase{"MissingDirectoryWinsOverMissingGit", directory_in("gone"), no_git,
                  missing_worktree},
        StartCase{"RegularFile", directory_in("file"), keep, missing_worktree},
        StartCase{"RegularFileAndNoGit", directory_in("file"), no_git, missing_worktree},
        StartCase{"EmptyDirectoryText", directory_in(""), keep, missing_worktree},
        StartCase{"NoGitOnThePath", directory_in("bin"), no_git, missing_git},
        // execve through a file gives ENOTDIR; the worktree is there all the same.
        StartCase{"PathEntryIsAFile", directory_in("bin"),
                  [](WorktreeReadOptions& o, const test::TempDir& dir) {
                    o.env = {{"PATH", dir / "file"}};
                  },
                  missing_git},
        // Empty and relative entries would find the worktree's own git, bin/git.
        StartCase{"OnlyRelativeEntries", directory_in("bin"),
                  [](WorktreeReadOptions& o, const test::TempDir& dir) {
                    // The worktree is bin, so the empty entry, "." and "./" all lead to bin/git,
                    // which exists and is executable. The result must still be missing_git.
                    o.env = {{"PATH", ":.:bin:./"}, {"OUT", dir.path()}};
                  },
                  missing_git},
        StartCase{"GitNotExecutable", directory_in("bin"),
                  [](WorktreeReadOptions&, const test::TempDir& dir) {
                    ::chmod((dir / "bin/git").c_str(), 0644);
                  },
                  [](const std::string&) {
                    return Expected{WorktreeErrorKind::io,
                                    "could not start git: Permission denied (os error 13)", "",
                                    std::nullopt};
                  }},
        StartCase{"NulInDirectory",
                  [](const test::TempDir& dir) { return dir.path() + std::string("\0", 1); }, keep,
                  nul_byte},
        StartCase{"NulInValue", directory_in("bin"),
                  [](WorktreeReadOptions& o, const test::TempDir&) {
                    // The length is passed explicitly, as construction from a plain literal would
                    // stop at the first NUL and lose the byte under test.
                    o.env.emplace_back("X", std::string("a\0b", 3));
                  },
                  nul_byte},
        StartCase{"ZeroTimeLimitStillTakesTheFreePermit", directory_in("gone"),
                  [](WorktreeReadOptions& o, const test::TempDir&) { o.time_limit = 0s; },
                  missing_worktree}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.what; });

// A tree that plants a git of its own ahead of the system's on PATH: the system's runs.
TEST_F(ReadWorktree, TreeLocalGitNeverRuns) {
  // The worktree read below is bin. An empty or "." entry would reach bin/git, and the entry "bin"
  // would reach bin/bin/git, so both places hold a script that leaves a marker.
  test::write_fake_git(dir_ / "bin", "echo ran > \"$OUT/ran\"");
  test::write_fake_git(dir_ / "bin/bin", "echo ran > \"$OUT/ran\"");
  for (const char* path : {":/usr/bin:/bin", "bin:/usr/bin:/bin", ".:/usr/bin:/bin"}) {
    WorktreeReadOptions o = options();
    o.env = {{"PATH", path}, {"OUT", dir_.path()}, {"HOME", dir_.path()}};
    const WorktreeOutcome outcome = read(dir_ / "bin", o);
    // The real git, outside any repository.
    ASSERT_FALSE(outcome.ok()) << path;
    EXPECT_EQ(outcome.error().kind, WorktreeErrorKind::failed) << path;
    // Exit code 128 with no marker file shows that a git did run and that it was neither of the
    // planted scripts.
    EXPECT_EQ(outcome.error().exit_code, 128) << path << ": " << outcome.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ran")) << path;
  }
}

// A relative directory comes from the descriptor pinned at the call, even when the process
// has changed its current directory since; the message keeps the text as given.
TEST_F(ReadWorktree, RelativeDirectoryIsTakenFromThePinnedDirectory) {
  // This script prints the content of `name` from its working directory as the branch, so the
  // parsed branch reveals which directory git was started in.
  test::write_fake_git(dir_ / "bin",
                       "b=$(/bin/cat name); printf '# branch.oid (initial)\\000# branch.head "
                       "%s\\000' \"$b\"");
  test::write_file(dir_ / "a/work/name", "pinned");
  test::write_file(dir_ / "b/work/name", "current");
  // Exists below the current directory but not below the pinned one, so a fallback to the current
  // directory would show up as a success.
  std::filesystem::create_directories(dir_ / "b/only-in-b");
  const std::filesystem::path previous = std::filesystem::current_path();
  {
    UniqueFd pinned = test::open_directory(dir_ / "a");
    ASSERT_TRUE(pinned.valid());
    // read() takes ownership of its base and closes it, so each call needs a duplicate.
    // Close-on-exec keeps these duplicates out of processes that are started meanwhile.
    const auto copy = [&] { return UniqueFd(::fcntl(pinned.get(), F_DUPFD_CLOEXEC, 0)); };
    std::filesystem::current_path(dir_ / "b");

    const WorktreeOutcome from_pinned = read("work", options(), copy());
    const WorktreeOutcome from_current = read("work", options());
    const WorktreeOutcome missing = read("only-in-b", options(), copy());
    const WorktreeOutcome absolute = read(dir_ / "b/work", options(), copy());
    // Restored before the assertions, since a failing ASSERT returns at once and would leave later
    // tests in a temporary directory.
    std::filesystem::current_path(previous);

    ASSERT_TRUE(from_pinned.ok()) << from_pinned.error().message;
    EXPECT_EQ(from_pinned.value().branch, "pinned");
    ASSERT_TRUE(from_current.ok()) << from_current.error().message;
    EXPECT_EQ(from_current.value().branch, "current");
    expect_error(missing, missing_worktree("only-in-b"));
    ASSERT_TRUE(absolute.ok()) << absolute.error().message;
    // An absolute directory ignores the base: the pinned folder is a, yet the answer comes from b.
    EXPECT_EQ(absolute.value().branch, "current");
  }
}

// Starts `count` reads whose gits hang until killed, and waits until all are running.
std::vector<std::future<WorktreeOutcome>> start_hanging(runtime::Runtime& on,
                                                        const test::TempDir& dir, int count,
                                                        std::chrono::nanoseconds time_limit) {
  // Several scripts append to one file, each adding its pid before exec turns it into the sleeper.
  // The lines are thus the pids to kill or to check later.
  test::write_fake_git(dir / "hang", "echo $$ >> \"$OUT/hanging\"; exec /bin/sleep 60");
  std::vector<std::future<WorktreeOutcome>> reads;
  for (int i = 0; i < count; ++i) {
    WorktreeReadOptions o;
    o.env = {{"PATH", dir / "hang"}, {"OUT", dir.path()}};
    o.time_limit = time_limit;
    reads.push_back(test::spawn_on(on, read_worktree(dir.path(), std::move(o))));
  }
  return reads;
}

// Tells callers of start_hanging that the scripts are really running. It rereads the whole file
// every 5 ms, up to 2000 times, which is about 10 seconds. Stopping at `count` or more and then
// comparing for equality also catches a git too many.
std::vector<pid_t> wait_for_pids(const std::string& file, std::size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 2000; ++i) {
    pids.clear();
    std::istringstream lines(test::read_file(file));
    for (pid_t pid; lines >> pid;) pids.push_back(pid);
    if (pids.size() >= count) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pids.size(), count);
  return pids;
}

// Polls for about 10 seconds, as 2000 steps of 5 ms, and checks once more after the last sleep so
// that a late change still counts.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST_F(ReadWorktree, NinthReadWaitsInOrderAndTimesOutWithoutAPermit) {
  auto hanging = start_hanging(*runtime_, dir_, 8, 60s);
  std::vector<pid_t> pids = wait_for_pids(dir_ / "hanging", 8);
  // Eight running gits use up every permit, so any further read has to queue.
  EXPECT_EQ(git_process_limit().available(), 0u);

  // No permit frees in time: timeout, and git never started.
  test::write_fake_git(dir_ / "bin", "echo never > \"$OUT/started\"");
  const auto started = std::chrono::steady_clock::now();
  expect_error(read(dir_.path(), options(300ms)),
               {WorktreeErrorKind::timeout, "git status timed out", "", std::nullopt});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "started"));
  // A read that times out while queued must take itself out of the queue, or a permit freed later
  // could go to a waiter that no longer exists.
  EXPECT_EQ(git_process_limit().queued(), 0u);

  // Three more queue up, one after the other; one freed permit then serves them in order.
  std::vector<std::future<WorktreeOutcome>> queued;
  for (int i = 0; i < 3; ++i) {
    const std::string bin = dir_ / ("queued" + std::to_string(i));
    test::write_fake_git(bin, "echo " + std::to_string(i) + " >> \"$OUT/order\"");
    WorktreeReadOptions o = options();
    o.env[0].second = bin;
    queued.push_back(test::spawn_on(*runtime_, read_worktree(dir_.path(), std::move(o))));
    // The next read is spawned only once this one is seen in the queue. Without this wait the
    // runtime's threads could enqueue them in another order, and the expected order would be
    // arbitrary.
    ASSERT_TRUE(eventually([&] { return git_process_limit().queued() == std::size_t(i) + 1; }));
  }
  ::kill(pids[0], SIGKILL);
  // Seven gits still hang, so the single permit freed above is handed from one queued read to the
  // next. The scripts run one at a time and their lines in the order file cannot interleave.
  for (auto& read : queued) {
    auto outcome = test::wait_for(read);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error().kind, WorktreeErrorKind::invalid_output);  // empty output
  }
  EXPECT_EQ(test::read_file(dir_ / "order"), "0\n1\n2\n");

  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (auto& read : hanging) {
    auto outcome = test::wait_for(read);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error().message, "git status failed: signal: 9 (SIGKILL)");
  }
}

TEST_F(ReadWorktree, ShutdownKillsRunningGitsAndLeaksNothing) {
  // The fixture's runtime goes away before the new baseline is taken, so the comparison below
  // covers only what the test's own runtime opens.
  runtime_->shutdown();  // this test brings its own runtime
  runtime_.reset();
  fds_before_ = test::open_fds();
  {
    auto own = test::start_runtime();
    ASSERT_NE(own, nullptr);
    // Eight run, the ninth waits for a permit.
    auto reads = start_hanging(*own, dir_, 9, 60s);
    std::vector<pid_t> pids = wait_for_pids(dir_ / "hanging", 8);
    ASSERT_TRUE(eventually([] { return git_process_limit().queued() == 1; }));
    own->shutdown();
    // Checked without polling: by the time shutdown() returns, the gits must already be gone.
    for (pid_t pid : pids) EXPECT_TRUE(test::process_gone(pid)) << pid;
    EXPECT_EQ(git_process_limit().queued(), 0u);
    for (auto& read : reads) {
      // Shutdown destroys the unfinished tasks and with them their promises, which makes the
      // futures ready with a broken_promise error. get() would throw here, so only readiness is
      // checked.
      EXPECT_EQ(read.wait_for(0s), std::future_status::ready);  // broken: never delivered
    }
  }
  EXPECT_EQ(git_process_limit().available(), kGitProcessPermits);
  EXPECT_TRUE(test::no_children_left());
  EXPECT_EQ(test::open_fds(), fds_before_);
  // TearDown shuts down runtime_ and compares descriptors, so both the runtime and the baseline
  // are renewed.
  runtime_ = test::start_runtime();  // for TearDown
  fds_before_ = test::open_fds();
}

TEST_F(ReadWorktree, ManyReadsLeaveNoZombieAndNoDescriptor) {
  test::write_fake_git(dir_ / "bin", "echo 'fatal: nope' >&2; exit 128");
  test::write_fake_git(dir_ / "slow", "exec /bin/sleep 30");
  for (int i = 0; i < 200; ++i) {
    // Every twentieth read, 10 of the 200, gets a sleeping git and 50 ms, so timeouts are mixed
    // with 190 ordinary failures.
    WorktreeReadOptions o = options(i % 20 == 0 ? 50ms : 20s);
    if (i % 20 == 0) o.env[0].second = dir_ / "slow";
    auto outcome = read(dir_.path(), std::move(o));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind,
              i % 20 == 0 ? WorktreeErrorKind::timeout : WorktreeErrorKind::failed);
  }
  // Checked while the runtime still runs, so children must have been reaped by the reads
  // themselves and not by the shutdown in TearDown.
  EXPECT_TRUE(test::no_children_left());
}

// Runs a shell command with a clean environment; gives its stdout (stderr too, with
// `status`, which then receives the wait status instead of expecting success).
std::string sh(const std::string& home, const std::string& command, int* status = nullptr) {
  // Both `home` and `command` are placed between single quotes and so must not contain any. The
  // fixed identity lets git commit without a configuration file, and LC_ALL=C keeps messages
  // untranslated.
  const std::string line = "/usr/bin/env -i HOME='" + home +
                           "' GIT_CONFIG_NOSYSTEM=1 PATH=/usr/bin:/bin LC_ALL=C "
                           "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                           "GIT_COMMITTER_EMAIL=t@t /bin/sh -c '" +
                           command + "'" + (status ? " 2>&1" : "");
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char chunk[4096];
    // Appending by length keeps the NUL bytes that separate the entries of `git status -z`.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    const int ended = ::pclose(pipe);
    if (status) {
      *status = ended;
    } else {
      EXPECT_EQ(ended, 0) << command;
    }
  }
  return out;
}

// Uses the same HOME and the same exclusion of the system configuration as sh(), so that both runs
// of git see the same settings.
WorktreeReadOptions real_git_options(const test::TempDir& home) {
  WorktreeReadOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  return o;
}

TEST_F(ReadWorktree, OutsideARepositoryReportsGitsOwnError) {
  const std::string plain = dir_ / "plain";
  std::filesystem::create_directories(plain);
  int status = 0;
  const std::string by_hand = sh(dir_.path(),
                                 "cd " + plain +
                                     " && git status --porcelain=v2 --branch "
                                     "--untracked-files=all --no-ahead-behind -z",
                                 &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << by_hand;
  // Without a line feed, find gives npos and substr keeps the whole text.
  const std::string first_line = by_hand.substr(0, by_hand.find('\n'));
  expect_error(read(plain, real_git_options(dir_)),
               {WorktreeErrorKind::failed, first_line, by_hand, WEXITSTATUS(status)});
}

TEST_F(ReadWorktree, RealRepositoryMatchesParsingGitsOwnOutput) {
  const std::string repo = dir_ / "repo";
  // Produces an unstaged edit, a staged rename, an untracked file, another in a new nested
  // directory, and a file dropped from the index but still on disk. `-b main` fixes the branch
  // name whatever the default is.
  sh(dir_.path(),
     "git init -q -b main " + repo + " && cd " + repo +
         " && echo a > a && echo b > b && mkdir d && echo c > d/c && git add . && "
         "git commit -q -m one && echo changed >> a && git mv b renamed && "
         "echo new > untracked && mkdir -p u/v && echo w > u/v/w && git rm -q --cached d/c");
  const std::string by_hand =
      sh(dir_.path(), "cd " + repo +
                          " && git status --porcelain=v2 --branch --untracked-files=all "
                          "--no-ahead-behind -z");
  auto expected = parse_status(by_hand);
  ASSERT_TRUE(expected.ok()) << expected.error().message;

  WorktreeReadOptions o = real_git_options(dir_);
  o.env.emplace_back("GIT_DIR", "/nonexistent");  // scrubbed, or git would fail
  auto outcome = read(repo, std::move(o));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  const WorktreeState& state = outcome.value();
  EXPECT_EQ(state.dirty_count, expected.value().dirty_count);
  EXPECT_EQ(state.status_fingerprint, expected.value().status_fingerprint);
  EXPECT_EQ(state.paths, expected.value().paths);
  EXPECT_EQ(state.head, expected.value().head);
  EXPECT_EQ(state.branch, "main");
  // A lower bound, so the test cannot pass by comparing two empty results.
  EXPECT_GE(state.dirty_count, 4u);
}

}  // namespace
}  // namespace ostrel
