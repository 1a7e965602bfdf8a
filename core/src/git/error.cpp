/*
 * Builds the error values of a git run: a kind and message first, then git's stderr and exit code
 * where there are any, and a name for each kind.
 */
#include "git/error.h"

#include <array>
#include <utility>

#include "status/text.h"

namespace ostrel {

namespace {

// Indexed by the kind's value.
constexpr std::array<std::string_view, 7> kKindNames = {
    "timeout", "missing_git", "missing_worktree", "failed", "invalid_output", "output_limit", "io",
};

}  // namespace

WorktreeError WorktreeError::make(WorktreeErrorKind kind, std::string message) {
  return WorktreeError{kind, std::move(message), std::string(), std::nullopt};
}

WorktreeError with_output(WorktreeError error, std::string_view stderr_bytes,
                          std::optional<std::int32_t> exit_code) {
  error.stderr_text = lossy_utf8(stderr_bytes);
  error.exit_code = exit_code;
  return error;
}

std::string worktree_error_kind_name(WorktreeErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // Guards the table read: a value of 7 or more gives an empty name.
  if (index >= kKindNames.size()) return std::string();
  return std::string(kKindNames[index]);
}

}  // namespace ostrel
