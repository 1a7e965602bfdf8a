#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "git/capture.h"
#include "git/env.h"
#include "git/spawn.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace ostrel {

// Both streams of a git that exited with code 0.
struct GitOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Takes a permit of git_process_limit (until `deadline`), starts git status in `directory`
// (relative to `base_directory` when that is set, see spawn_git_status) with exactly `env`,
// captures both streams under `limit` bytes each, and returns the output of an exit with
// code 0, or the classified error. The permit is held from before the start until git is
// reaped and is back before this returns. Must be awaited on a runtime worker; never
// throws (beyond allocation failure). Dropping the task kills git.
runtime::Task<Result<GitOutput, WorktreeError>> run_git_status(std::string directory, EnvPairs env,
                                                               runtime::Deadline deadline,
                                                               std::size_t limit,
                                                               UniqueFd base_directory = {});

// The error of a failed start: missing_worktree for ENOTDIR, and for ENOENT when the
// directory (relative ones from `base_directory`, as in spawn_git_status) cannot be
// stat'ed; missing_git for ENOENT otherwise; io for the rest. Thread-safe (it stats the
// directory); never throws (beyond allocation failure).
WorktreeError start_failure_error(std::string_view directory, const StartError& error,
                                  int base_directory = -1);

// The error of a failed capture, carrying the captured stderr. Pure.
WorktreeError capture_failure_error(const CaptureFailure& failure, std::string_view stderr_bytes,
                                    std::size_t limit);

// The `failed` error of a git that did not exit with code 0: the first line of its trimmed
// stderr, or "git status failed: {status}" when that is empty; the exit code unless a
// signal ended git. Pure.
WorktreeError failed_exit_error(int wait_status, std::string_view stderr_bytes);

// The message part of failed_exit_error. Pure.
std::string failed_exit_message(int wait_status, std::string_view stderr_bytes);

}  // namespace ostrel
