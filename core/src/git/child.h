#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/process.h"

namespace ostrel {

// Result of one non-blocking reap attempt.
enum class ReapState { running, reaped };

// A started git: its pid, its exit event (platform::open_exit_event: readable once it exits;
// invalid where the system has none), the read ends of its stdout and stderr pipes
// (non-blocking), and whether it has been reaped. Move-only; not thread-safe. Destroying it
// while git is unreaped kills git and what git started (unless a kill was already delivered)
// and reaps git, blocking until it is gone, so no zombie remains.
// Signals and waits by pid are safe because git stays unreaped, and so keeps its pid, until
// this object reaps it.
class GitChild {
 public:
  GitChild(pid_t pid, UniqueFd exit_event, UniqueFd stdout_fd, UniqueFd stderr_fd);
  GitChild(GitChild&& other) noexcept;
  GitChild& operator=(GitChild&& other) noexcept;
  GitChild(const GitChild&) = delete;
  GitChild& operator=(const GitChild&) = delete;
  ~GitChild();

  pid_t pid() const { return pid_; }
  // Readable once git has exited; -1 without one (poll try_reap() on a timer instead).
  int exit_event() const { return exit_event_.get(); }
  bool reaped() const { return reaped_; }
  int wait_status() const { return wait_status_; }  // meaningful once reaped

  // The pipe read ends; each can be taken once.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps git if it has exited, without blocking. Fails with the wait's error number.
  Result<ReapState, int> try_reap();

  // Unless reaped: stops git, kills every descendant it still has (kill_descendants), then
  // sends git SIGKILL. Returns the error number of git's SIGKILL, or 0. Blocks for the
  // walk of the process table only.
  int kill();

 private:
  void abandon();
  platform::ChildRef ref() const { return {pid_, exit_event_.get()}; }

  pid_t pid_ = -1;
  UniqueFd exit_event_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = false;
  int wait_status_ = 0;
  bool killed_ = false;  // SIGKILL delivered
};

}  // namespace ostrel
