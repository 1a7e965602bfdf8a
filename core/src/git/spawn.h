#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "git/env.h"
#include "git/unique_fd.h"
#include "lib/result.h"

namespace ostrel {

// Why no git process resulted: an OS error number, or our own refusal of a NUL byte.
class StartError {
 public:
  static StartError os(int error_number) { return StartError(error_number); }
  static StartError nul_byte() { return StartError(0); }

  // The error number, absent for the NUL-byte refusal.
  std::optional<int> os_error() const {
    return error_number_ != 0 ? std::optional<int>(error_number_) : std::nullopt;
  }
  // "{description} (os error N)" or "nul byte found in provided data".
  std::string text() const;

 private:
  explicit StartError(int error_number) : error_number_(error_number) {}
  int error_number_;
};

// Result of one non-blocking reap attempt.
enum class ReapState { running, reaped };

// A started git: its pid, a pidfd (readable once it exits), the read ends of its stdout
// and stderr pipes (non-blocking), and whether it has been reaped. Move-only; not
// thread-safe. Destroying it while git is unreaped kills git (if the kill-on-abandon flag
// is still set) and reaps it, blocking until it is gone, so no zombie remains.
class GitChild {
 public:
  GitChild(pid_t pid, UniqueFd pidfd, UniqueFd stdout_fd, UniqueFd stderr_fd);
  GitChild(GitChild&& other) noexcept;
  GitChild& operator=(GitChild&& other) noexcept;
  GitChild(const GitChild&) = delete;
  GitChild& operator=(const GitChild&) = delete;
  ~GitChild();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }
  int wait_status() const { return wait_status_; }  // meaningful once reaped
  bool kill_on_abandon() const { return kill_on_abandon_; }

  // The pipe read ends; each can be taken once.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps git if it has exited, without blocking. Fails with the wait's error number.
  Result<ReapState, int> try_reap();

  // Sends SIGKILL unless reaped; clears the kill-on-abandon flag once sent. Returns the
  // kill's error number, or 0.
  int kill();

 private:
  void abandon();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = false;
  int wait_status_ = 0;
  bool kill_on_abandon_ = true;
};

// Starts `git status ...` (git_status_args) in `directory` with exactly `env` as its
// environment: stdin from /dev/null, stdout and stderr to pipes, default signal
// dispositions and an empty signal mask, no descriptor but 0, 1 and 2. "git" is looked up
// along the PATH of `env` (not ours), after the change of directory. Blocks the caller
// for the length of the start; never waits for git. Thread-safe; never throws (beyond
// allocation failure).
Result<GitChild, StartError> spawn_git_status(std::string_view directory, const EnvPairs& env);

// True when stat() of `directory` (following symbolic links) succeeds; false for a text
// holding a NUL byte. Thread-safe; never throws.
bool directory_exists(std::string_view directory);

}  // namespace ostrel
