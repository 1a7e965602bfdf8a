#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "base/unique_fd.h"

namespace ostrel {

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

}  // namespace ostrel
