/*
 * Builds and fills in the error values of a worktree read and maps each kind to its name.
 */
#include "base/error.h"

#include <utility>

#include "base/text.h"

namespace ostrel {

WorktreeError WorktreeError::make(WorktreeErrorKind kind, std::string message) {
  return WorktreeError{kind, std::move(message), std::string(), std::nullopt};
}

WorktreeError with_output(WorktreeError error, std::string_view stderr_bytes,
                          std::optional<std::int32_t> exit_code) {
  // Both fields are overwritten, while the kind and message stay as they were.
  error.stderr_text = lossy_utf8(stderr_bytes);
  error.exit_code = exit_code;
  return error;
}

std::string worktree_error_kind_name(WorktreeErrorKind kind) {
  // There is no default case, so compilers can warn when a new kind lacks a name. The empty string
  // after the switch is reached only by a value outside the enumerators.
  switch (kind) {
    case WorktreeErrorKind::timeout:
      return "timeout";
    case WorktreeErrorKind::missing_git:
      return "missing_git";
    case WorktreeErrorKind::missing_worktree:
      return "missing_worktree";
    case WorktreeErrorKind::failed:
      return "failed";
    case WorktreeErrorKind::invalid_output:
      return "invalid_output";
    case WorktreeErrorKind::output_limit:
      return "output_limit";
    case WorktreeErrorKind::io:
      return "io";
  }
  return std::string();
}

}  // namespace ostrel
