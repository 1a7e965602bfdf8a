#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "runtime/task.h"
#include "status/worktree_state.h"

namespace ostrel {

struct WorktreeReadOptions {
  std::vector<std::pair<std::string, std::string>> env;  // the base environment for git
  std::chrono::nanoseconds time_limit{std::chrono::seconds(30)};
  std::size_t max_output_bytes = std::size_t{1} << 28;  // per stream
};

using WorktreeOutcome = Result<WorktreeState, WorktreeError>;

// Runs `git status` in `directory` and ends with exactly one outcome. Every failure is a
// WorktreeError; nothing is thrown (beyond allocation failure). Must be awaited on a
// runtime worker; at most 8 gits run at once across the process. A relative `directory`
// starts at `base_directory` (the caller's current directory pinned at the time of the
// call), or at the process's current directory when git starts if that is unset.
runtime::Task<WorktreeOutcome> read_worktree(std::string directory, WorktreeReadOptions options,
                                             UniqueFd base_directory = {});

}  // namespace ostrel
