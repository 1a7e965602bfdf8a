/*
 * Runs one git status from permit to result and turns each way it can fail into a WorktreeError.
 * The coroutine waits for a process permit, starts git, then captures both pipes and the exit
 * under the same deadline. A failed capture stops git before the error is built; a finished one is
 * judged by its wait status. The helpers above it only translate failures and start or stop
 * nothing.
 */
#include "git/run.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"
#include "git/exit_status.h"
#include "git/process_limit.h"

namespace ostrel {
namespace {

constexpr std::string_view kTimedOut = "git status timed out";

}  // namespace

WorktreeError start_failure_error(std::string_view directory, const StartError& error,
                                  int base_directory) {
  const std::optional<int> number = error.os_error();
  // ENOENT can mean a missing directory or a missing git, so the directory is looked up to tell
  // them apart. An empty `number` equals neither constant and falls through to the io error.
  const bool missing_directory =
      number == ENOTDIR || (number == ENOENT && !directory_exists(directory, base_directory));
  if (missing_directory) {
    return WorktreeError::make(WorktreeErrorKind::missing_worktree,
                               "working directory no longer exists: " + lossy_utf8(directory));
  }
  if (number == ENOENT) {
    return WorktreeError::make(WorktreeErrorKind::missing_git, "git executable not found in PATH");
  }
  return WorktreeError::make(WorktreeErrorKind::io, "could not start git: " + error.text());
}

WorktreeError capture_failure_error(const CaptureFailure& failure, std::string_view stderr_bytes,
                                    std::size_t limit) {
  using Kind = CaptureFailure::Kind;
  const std::string stream(failure.stream);
  WorktreeError error = [&] {
    switch (failure.kind) {
      case Kind::wait_failed:
        return WorktreeError::make(WorktreeErrorKind::io, "could not wait for git status: " +
                                                              os_error_text(failure.os_error));
      case Kind::read_failed:
        return WorktreeError::make(
            WorktreeErrorKind::io,
            "could not read git status " + stream + ": " + os_error_text(failure.os_error));
      case Kind::limit_exceeded:
        return WorktreeError::make(
            WorktreeErrorKind::output_limit,
            "git status " + stream + " exceeded " + std::to_string(limit) + " bytes");
      case Kind::timed_out:
        // Leaves the switch for the return below, which gives the lambda a result on every path.
        break;
    }
    return WorktreeError::make(WorktreeErrorKind::timeout, std::string(kTimedOut));
  }();
  return with_output(std::move(error), stderr_bytes, std::nullopt);
}

std::string failed_exit_message(int wait_status, std::string_view stderr_bytes) {
  const std::string text = lossy_utf8(stderr_bytes);
  const std::string_view trimmed = trim_white_space(text);
  // For "\nfatal: x\r\nhint", the trimmed text starts at "fatal", the cut at the line feed leaves
  // "fatal: x\r", and the carriage return is then removed. Without a line feed, substr(0, npos)
  // keeps the whole text.
  const std::size_t line_feed = trimmed.find('\n');
  std::string_view line = trimmed.substr(0, line_feed);
  if (line_feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return "git status failed: " + exit_status_text(wait_status);
  return std::string(line);
}

WorktreeError failed_exit_error(int wait_status, std::string_view stderr_bytes) {
  std::optional<std::int32_t> code;
  // A git ended by a signal has no exit code, so `code` stays empty.
  if (WIFEXITED(wait_status)) code = WEXITSTATUS(wait_status);
  return with_output(WorktreeError::make(WorktreeErrorKind::failed,
                                         failed_exit_message(wait_status, stderr_bytes)),
                     stderr_bytes, code);
}

// Directory, environment and descriptor are taken by value so that the coroutine frame owns them
// while it waits for a permit.
runtime::Task<Result<GitOutput, WorktreeError>> run_git_status(std::string directory, EnvPairs env,
                                                               runtime::Deadline deadline,
                                                               std::size_t limit,
                                                               UniqueFd base_directory) {
  // Declared first so that it goes back last, after git and its pipes are gone.
  std::optional<runtime::Semaphore::Permit> permit =
      co_await git_process_limit().acquire_until(deadline);
  if (!permit) co_return WorktreeError::make(WorktreeErrorKind::timeout, std::string(kTimedOut));

  auto started = spawn_git_status(directory, env, base_directory.get());
  if (!started.ok()) {
    co_return start_failure_error(directory, started.error(), base_directory.get());
  }
  // Held until here because the failure branch above still resolves `directory` against it.
  base_directory.reset();
  GitChild child = std::move(started).value();
  UniqueFd stdout_fd = child.take_stdout();
  UniqueFd stderr_fd = child.take_stderr();
  std::string stdout_buffer;
  std::string stderr_buffer;

  auto captured = co_await capture_git_output(child, stdout_fd.get(), stderr_fd.get(),
                                              stdout_buffer, stderr_buffer, deadline, limit);
  if (!captured.ok()) {
    // Must come before the error is built, since it appends git's last stderr output to the
    // buffer. It may run past the deadline.
    co_await stop_child(child, stderr_fd.get(), stderr_buffer, limit);
    co_return capture_failure_error(captured.error(), stderr_buffer, limit);
  }
  const int wait_status = captured.value();
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    co_return failed_exit_error(wait_status, stderr_buffer);
  }
  co_return GitOutput{std::move(stdout_buffer), std::move(stderr_buffer)};
}

}  // namespace ostrel
