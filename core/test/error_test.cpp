/*
 * Checks how a worktree error is built and then extended with a command's output. make gives only
 * a kind and a message; with_output takes that error over and returns it with stderr text and exit
 * code filled in. The last test ties each kind to its text name.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ostrel {
namespace {

// The order matters: EachKindHasItsOwnName pairs this list with its expected names by index, so a
// kind added here needs its name at the same position there.
constexpr WorktreeErrorKind kAllKinds[] = {
    WorktreeErrorKind::timeout,
    WorktreeErrorKind::missing_git,
    WorktreeErrorKind::missing_worktree,
    WorktreeErrorKind::failed,
    WorktreeErrorKind::invalid_output,
    WorktreeErrorKind::output_limit,
    WorktreeErrorKind::io,
};

TEST(WorktreeErrorTest, MakeHasNoOutputWhateverTheKind) {
  for (WorktreeErrorKind kind : kAllKinds) {
    const WorktreeError error = WorktreeError::make(kind, "git status timed out");
    EXPECT_EQ(error.kind, kind);
    EXPECT_EQ(error.message, "git status timed out");
    EXPECT_TRUE(error.stderr_text.empty());
    EXPECT_FALSE(error.exit_code.has_value());
  }
}

TEST(WorktreeErrorTest, WithOutputConvertsStderrLossily) {
  const WorktreeError error = with_output(
      WorktreeError::make(WorktreeErrorKind::failed, "git status failed"), "\xFF\n", 128);
  // The byte FF can't occur in UTF-8, so it becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(error.stderr_text, "\xEF\xBF\xBD\n");
  EXPECT_EQ(error.exit_code, 128);
  EXPECT_EQ(error.kind, WorktreeErrorKind::failed);
  EXPECT_EQ(error.message, "git status failed");
}

TEST(WorktreeErrorTest, WithOutputKeepsStderrUntrimmed) {
  const WorktreeError error =
      with_output(WorktreeError::make(WorktreeErrorKind::failed, "m"), "  fatal: x\n\n", 1);
  EXPECT_EQ(error.stderr_text, "  fatal: x\n\n");
}

TEST(WorktreeErrorTest, WithOutputAbsentCodeClearsAnEarlierOne) {
  WorktreeError error =
      with_output(WorktreeError::make(WorktreeErrorKind::invalid_output, "invalid"), "first", 0);
  // The 0 must be present first, or the check below would pass without any code having been
  // cleared.
  ASSERT_EQ(error.exit_code, 0);
  error = with_output(std::move(error), "second", std::nullopt);
  EXPECT_FALSE(error.exit_code.has_value());
  EXPECT_EQ(error.stderr_text, "second");
}

TEST(WorktreeErrorKindNameTest, EachKindHasItsOwnName) {
  const std::string expected[] = {"timeout", "missing_git",    "missing_worktree",
                                  "failed",  "invalid_output", "output_limit",
                                  "io"};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < std::size(kAllKinds); ++i) {
    EXPECT_EQ(worktree_error_kind_name(kAllKinds[i]), expected[i]);
    seen.insert(worktree_error_kind_name(kAllKinds[i]));
  }
  EXPECT_EQ(seen.size(), std::size(kAllKinds));
}

}  // namespace
}  // namespace ostrel
