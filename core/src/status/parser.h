#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "status/worktree_state.h"

namespace ostrel {

// A WorktreeError of kind invalid_output whose message is
// "invalid git status output: " followed by one of the parser's reasons.
using StatusParseError = WorktreeError;

// Parses the complete output of `git status --porcelain=v2 --branch
// --untracked-files=all --no-ahead-behind -z`. Strict: any deviation is an error.
// Pure and thread-safe; never throws (beyond allocation failure).
Result<WorktreeState, StatusParseError> parse_status(std::string_view output);

namespace detail {

// parse_status with the entry count starting at `first_count` rather than 0, so that the
// 32-bit limit on counted entries can be reached in tests.
Result<WorktreeState, StatusParseError> parse_status_from_count(std::string_view output,
                                                                std::uint32_t first_count);

}  // namespace detail

}  // namespace ostrel
