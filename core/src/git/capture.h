#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "git/spawn.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace ostrel {

// Why a capture ended early. `stream` ("stdout" or "stderr") is set for read_failed and
// limit_exceeded, `os_error` for read_failed and wait_failed.
struct CaptureFailure {
  enum class Kind { wait_failed, read_failed, limit_exceeded, timed_out };
  Kind kind;
  std::string_view stream;
  int os_error = 0;

  static CaptureFailure wait_failed(int error) { return {Kind::wait_failed, {}, error}; }
  static CaptureFailure read_failed(std::string_view stream, int error) {
    return {Kind::read_failed, stream, error};
  }
  static CaptureFailure limit_exceeded(std::string_view stream) {
    return {Kind::limit_exceeded, stream, 0};
  }
  static CaptureFailure timed_out() { return {Kind::timed_out, {}, 0}; }
};

// Bytes per read(2) from a pipe.
inline constexpr std::size_t kCaptureChunkBytes = 8192;

// Reads the non-blocking pipe `fd` into `buffer` in 8192-byte chunks until end of stream
// (nullopt), a read error, more than `limit` bytes in all (the buffer keeps exactly
// `limit`), a wait the kernel could not register (wait_failed), or `deadline` (timed_out);
// the deadline is tested only after the pipe had
// nothing more to give. Must be awaited on a runtime worker; never throws (beyond
// allocation failure).
runtime::Task<std::optional<CaptureFailure>> read_limited(
    int fd, std::string& buffer, std::string_view stream, std::size_t limit,
    std::optional<runtime::Deadline> deadline = std::nullopt);

// Reads git's stdout and stderr into the buffers while waiting for its exit, interleaved
// on the calling task. Returns the raw wait status once both pipes have ended and git is
// reaped, or the first failure seen (a wait the kernel could not register is wait_failed).
// Without an exit event, git's exit is polled on a timer (at most 50 ms late). A result
// found at the same look as a passed deadline wins over it. The buffers keep what was read either way. Must be awaited on a runtime
// worker; never throws (beyond allocation failure).
runtime::Task<Result<int, CaptureFailure>> capture_git_output(
    GitChild& child, int stdout_fd, int stderr_fd, std::string& stdout_buffer,
    std::string& stderr_buffer, runtime::Deadline deadline, std::size_t limit);

// After a failed capture: kill git and what it started unless reaped (GitChild::kill),
// wait for the exit without a time limit, then drain stderr into `stderr_buffer` for at most 100 ms. Ignores every failure. Must
// be awaited on a runtime worker; never throws (beyond allocation failure).
runtime::Task<void> stop_child(GitChild& child, int stderr_fd, std::string& stderr_buffer,
                               std::size_t limit);

}  // namespace ostrel
