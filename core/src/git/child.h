#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "base/unique_fd.h"

namespace ostrel {

// Result of one non-blocking reap attempt.
enum class ReapState { running, reaped };

// A started git: its pid, a pidfd (readable once it exits; invalid where the kernel has no
// pidfd_open), the read ends of its stdout and stderr pipes (non-blocking), and whether it
// has been reaped. Move-only; not thread-safe. Destroying it while git is unreaped kills
// git and what git started (unless a kill was already delivered) and reaps git, blocking
// until it is gone, so no zombie remains.
// Without a pidfd, git is signalled through its pid and waited for with waitid(P_PID): both
// are safe because git stays unreaped, and so keeps its pid, until this object reaps it.
class GitChild {
 public:
  GitChild(pid_t pid, UniqueFd pidfd, UniqueFd stdout_fd, UniqueFd stderr_fd);
  GitChild(GitChild&& other) noexcept;
  GitChild& operator=(GitChild&& other) noexcept;
  GitChild(const GitChild&) = delete;
  GitChild& operator=(const GitChild&) = delete;
  ~GitChild();

  pid_t pid() const { return pid_; }
  // Readable once git has exited; -1 without a pidfd (poll try_reap() on a timer instead).
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }
  int wait_status() const { return wait_status_; }  // meaningful once reaped

  // The pipe read ends; each can be taken once.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps git if it has exited, without blocking. Fails with the wait's error number.
  Result<ReapState, int> try_reap();

  // Unless reaped: stops git, kills every descendant it still has (kill_descendants), then
  // sends git SIGKILL. Returns the error number of git's SIGKILL, or 0. Blocks for the
  // walk of /proc only.
  int kill();

 private:
  void abandon();
  int signal(int signal_number);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = false;
  int wait_status_ = 0;
  bool killed_ = false;  // SIGKILL delivered
};

}  // namespace ostrel
