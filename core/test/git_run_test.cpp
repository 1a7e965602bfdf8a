/*
 * Checks how a git run that went wrong is turned into a WorktreeError, using made-up wait
 * statuses, stderr bytes and error values, so git itself is not started. The first group covers
 * git ending with a bad status, the second a start that failed, the last a capture that failed.
 * The first two use tables run as one test per row, plus single tests for what does not fit a row.
 * Kind, message, stderr text and exit code are checked apart, because the message is a short form
 * while the stderr text stays whole.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git/exit_status.h"
#include "git/run.h"
#include "git_test_support.h"

namespace ostrel {
namespace {

struct MessageCase {
  // Also the test's name suffix, so it must be unique within the table and use only letters,
  // digits and underscores.
  std::string what;
  std::string stderr_bytes;
  // A raw status as waitpid gives it: an exit code sits in the second byte, so 128 << 8 is exit
  // code 128, while a bare signal number such as SIGKILL means death by that signal.
  int wait_status;
  std::string message;
};

class FailedExitMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(FailedExitMessage, IsTheFirstLineOfTrimmedStderrOrTheStatus) {
  EXPECT_EQ(failed_exit_message(GetParam().wait_status, GetParam().stderr_bytes),
            GetParam().message);
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.what;
}

// The rows fix the order of steps: trim the whole text, cut at the first line feed, then drop one
// carriage return. So "x \ny" gives "x " with its space kept, and "a\r\r\nb" gives "a\r". Trimming
// covers Unicode white space such as U+3000 and U+00A0, yet U+2028 inside the text does not end a
// line. If nothing is left after trimming, the message describes the wait status instead.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedExitMessage,
    testing::Values(
        MessageCase{"GitsErrorLine", "fatal: not a git repository\n", 128 << 8,
                    "fatal: not a git repository"},
        MessageCase{"EmptyStderr", "", 1 << 8, "git status failed: exit status: 1"},
        MessageCase{"WhiteSpaceOnly", " \n\t \r\n\v\f", 1 << 8,
                    "git status failed: exit status: 1"},
        MessageCase{"UnicodeWhiteSpaceOnly", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", 2 << 8,
                    "git status failed: exit status: 2"},
        MessageCase{"KilledSilently", "", SIGKILL, "git status failed: signal: 9 (SIGKILL)"},
        MessageCase{"KilledWithMessage", "dying\n", SIGKILL, "dying"},
        MessageCase{"BlankLinesAndCrLf", "\n\r\n  first line\r\nsecond\r\n", 128 << 8,
                    "first line"},
        MessageCase{"OnlyOneCarriageReturnRemoved", "a\r\r\nb", 1 << 8, "a\r"},
        MessageCase{"TrimmedAsAWholeThenCut", "x \ny", 1 << 8, "x "},
        MessageCase{"UnicodeSpaceTrimmed", "\xE3\x80\x80 wide\xC2\xA0\n", 1 << 8, "wide"},
        MessageCase{"LineSeparatorIsNoLineFeed", "one\xE2\x80\xA8two", 1 << 8,
                    "one\xE2\x80\xA8two"},
        MessageCase{"InvalidUtf8Replaced", "\xFF bad\xC3\n", 1 << 8,
                    "\xEF\xBF\xBD bad\xEF\xBF\xBD"},
        MessageCase{"NoLineFeed", "\tsingle\r", 1 << 8, "single"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.what; });

TEST(FailedExitError, KeepsAllStderrAndTheExitCodeOfANormalExit) {
  const WorktreeError exited = failed_exit_error(128 << 8, "\n\r\nfatal: x\r\nmore\xFF");
  EXPECT_EQ(exited.kind, WorktreeErrorKind::failed);
  EXPECT_EQ(exited.message, "fatal: x");
  // Blank lines and the carriage return that the message loses stay here; only the ill-formed byte
  // changes, to U+FFFD.
  EXPECT_EQ(exited.stderr_text, "\n\r\nfatal: x\r\nmore\xEF\xBF\xBD");
  EXPECT_EQ(exited.exit_code, 128);

  const WorktreeError killed = failed_exit_error(SIGKILL, "");
  EXPECT_EQ(killed.message, "git status failed: signal: 9 (SIGKILL)");
  EXPECT_EQ(killed.exit_code, std::nullopt);
  // 0x80 is the core dump flag. The low seven bits still hold the signal, so this is no normal
  // exit and has no exit code.
  EXPECT_EQ(failed_exit_error(SIGSEGV | 0x80, "").exit_code, std::nullopt);
}

struct StartCase {
  std::string what;
  std::string directory;  // "@" stands for an existing folder, "@/file" for a regular file
  StartError error;
  WorktreeErrorKind kind;
  std::string message;
};

class StartFailureError : public testing::TestWithParam<StartCase> {};

TEST_P(StartFailureError, ClassifiesTheStartError) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // The temporary folder's path is known only at run time, so the table writes "@" for it. Just
  // the first "@" is replaced, and text without one, such as the empty directory, passes
  // unchanged.
  auto expand = [&](std::string text) {
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.path());
    return text;
  };
  const std::string directory = expand(GetParam().directory);
  const WorktreeError error = start_failure_error(directory, GetParam().error);
  EXPECT_EQ(error.kind, GetParam().kind);
  EXPECT_EQ(error.message, expand(GetParam().message));
  EXPECT_EQ(error.stderr_text, "");
  EXPECT_EQ(error.exit_code, std::nullopt);
}

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.what;
}

// ENOENT alone is ambiguous, since the directory or the git executable may be missing, so the
// outcome depends on whether the directory's path exists. "@/gone" is never created and gives
// missing_worktree; "@" and "@/file" exist and give missing_git. ENOTDIR blames the directory even
// though "@/file" exists.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureError,
    testing::Values(StartCase{"NotADirectory", "@/file", StartError::os(ENOTDIR),
                              WorktreeErrorKind::missing_worktree,
                              "working directory no longer exists: @/file"},
                    StartCase{"NotFoundAndNoDirectory", "@/gone", StartError::os(ENOENT),
                              WorktreeErrorKind::missing_worktree,
                              "working directory no longer exists: @/gone"},
                    StartCase{"NotFoundInAnExistingDirectory", "@", StartError::os(ENOENT),
                              WorktreeErrorKind::missing_git, "git executable not found in PATH"},
                    StartCase{"NotFoundWithAFileForDirectory", "@/file", StartError::os(ENOENT),
                              WorktreeErrorKind::missing_git, "git executable not found in PATH"},
                    StartCase{"EmptyDirectoryText", "", StartError::os(ENOENT),
                              WorktreeErrorKind::missing_worktree,
                              "working directory no longer exists: "},
                    StartCase{"NotExecutable", "@", StartError::os(EACCES), WorktreeErrorKind::io,
                              "could not start git: Permission denied (os error 13)"},
                    StartCase{"NulByte", "@", StartError::nul_byte(), WorktreeErrorKind::io,
                              "could not start git: nul byte found in provided data"},
                    StartCase{"InvalidUtf8Directory", "@/\xFF", StartError::os(ENOTDIR),
                              WorktreeErrorKind::missing_worktree,
                              "working directory no longer exists: @/\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.what; });

// A relative directory is looked up from the pinned base, as the start used it.
TEST(StartFailureError, LooksUpARelativeDirectoryFromTheBase) {
  test::TempDir dir;
  // Each folder exists under one parent only, so the resulting kind shows which parent the lookup
  // used.
  std::filesystem::create_directories(dir / "base/only-in-base");
  std::filesystem::create_directories(dir / "current/only-in-current");
  const UniqueFd base = test::open_directory(dir / "base");
  ASSERT_TRUE(base.valid());
  // The current directory belongs to the whole process. It is changed only after the assertion
  // that can leave the test early, and put back before the results are checked.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir / "current");
  const WorktreeError in_base =
      start_failure_error("only-in-base", StartError::os(ENOENT), base.get());
  const WorktreeError in_current =
      start_failure_error("only-in-current", StartError::os(ENOENT), base.get());
  // With no base given, the same name is found from the current directory, so git is blamed
  // instead.
  const WorktreeError without_base = start_failure_error("only-in-current", StartError::os(ENOENT));
  std::filesystem::current_path(previous);
  EXPECT_EQ(in_base.kind, WorktreeErrorKind::missing_git);
  EXPECT_EQ(in_current.kind, WorktreeErrorKind::missing_worktree);
  EXPECT_EQ(in_current.message, "working directory no longer exists: only-in-current");
  EXPECT_EQ(without_base.kind, WorktreeErrorKind::missing_git);
}

TEST(CaptureFailureError, GivesEachFailureItsKindAndMessage) {
  struct Case {
    CaptureFailure failure;
    WorktreeErrorKind kind;
    std::string message;
  };
  // The os texts in the running libc's words: glibc and musl word some errors differently.
  const Case cases[] = {
      {CaptureFailure::timed_out(), WorktreeErrorKind::timeout, "git status timed out"},
      {CaptureFailure::wait_failed(ECHILD), WorktreeErrorKind::io,
       "could not wait for git status: " + os_error_text(ECHILD)},
      {CaptureFailure::read_failed("stderr", EIO), WorktreeErrorKind::io,
       "could not read git status stderr: " + os_error_text(EIO)},
      {CaptureFailure::limit_exceeded("stdout"), WorktreeErrorKind::output_limit,
       "git status stdout exceeded 268435456 bytes"},
  };
  for (const Case& c : cases) {
    // The limit is passed for every case but shows only in the limit_exceeded message. The line
    // feed after "warn" must survive in the stderr text.
    const WorktreeError error = capture_failure_error(c.failure, "warn\xFF\n", 268435456);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.stderr_text, "warn\xEF\xBF\xBD\n");
    EXPECT_EQ(error.exit_code, std::nullopt);
  }
}

}  // namespace
}  // namespace ostrel
