#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The seven ways a worktree read fails.
enum class WorktreeErrorKind : std::uint8_t {
  timeout,
  missing_git,
  missing_worktree,
  failed,
  invalid_output,
  output_limit,
  io,
};

// A classified failure of a read. A value: it is returned, never thrown.
// (`stderr_text`, not `stderr`: the latter is a macro of the C library.)
struct WorktreeError {
  WorktreeErrorKind kind;
  std::string message;      // one line, UTF-8
  std::string stderr_text;  // git's standard error, lossily converted; empty if git never ran
  std::optional<std::int32_t> exit_code;

  // A record with an empty standard error and no exit code. Never throws beyond
  // allocation failure.
  static WorktreeError make(WorktreeErrorKind kind, std::string message);
};

// Replaces the standard error with the lossy text of `stderr_bytes` and sets the exit code.
WorktreeError with_output(WorktreeError error, std::string_view stderr_bytes,
                          std::optional<std::int32_t> exit_code);

// The kind's name as JavaScript sees it ("timeout", "missing_git", ...); a fresh copy.
std::string worktree_error_kind_name(WorktreeErrorKind kind);

}  // namespace ostrel
