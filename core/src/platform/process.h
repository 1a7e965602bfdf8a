#pragma once

// Starting, reaping and signalling a child process: the part of the system the git layer
// cannot do in portable code. A child's pid stays its own until it is reaped, so every call
// here that names a pid is safe while the caller has not reaped that pid; only its owner
// (GitChild) reaps it. No call waits for any other process (no waitpid(-1), no SIGCHLD).

#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace ostrel::platform {

// Everything the start needs, prepared by the caller: the start may neither allocate nor
// lock between the fork of the child and its exec.
struct StartPlan {
  const char* directory = nullptr;  // the child's working directory
  int base_directory = -1;          // where a relative `directory` starts; -1: the current one
  int stdin_fd = -1;                // become 0, 1 and 2; each is above 2
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* const* candidates = nullptr;  // absolute paths of the program, tried in order
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // exactly the child's environment
};

// Starts a child in `plan.directory` with stdin, stdout and stderr from the plan, no other
// descriptor, every signal at its default action and an empty signal mask; where
// capabilities().death_with_host, it gets SIGKILL when the calling thread ends (call it from
// a thread that outlives the child). Tries the candidates as execvp would: the first that
// executes wins; when none does, EACCES if one existed but could not be run, else ENOENT.
// A directory that cannot be entered fails with chdir's error (ENOENT, ENOTDIR, EACCES...),
// never with a candidate's. Returns 0 once the child runs a candidate, its pid in *pid; on
// failure the error number, and no child remains. Blocks for the length of the start, never
// for the child. Thread-safe; never throws.
int start_child(const StartPlan& plan, pid_t* pid) noexcept;

// A descriptor that becomes readable once the unreaped child `pid` has exited (a pidfd on
// Linux; a kqueue watching the exit on macOS). An invalid descriptor, with no error, where
// the system or kernel has no such event: then only try_reap() on a timer sees the exit.
// The event may come a moment before the exit can be reaped on some systems (macOS): a
// try_reap() that then still finds the child running means the caller falls back to the
// timer for a while, never that it waits on the event again at once (it would spin).
// Fails with the error number. Thread-safe; never blocks; never throws.
Result<UniqueFd, int> open_exit_event(pid_t pid) noexcept;

// The child as its owner holds it: the pid and the exit event from open_exit_event (which
// may be invalid). The calls below take it so that a back end can use the event (e.g. to
// signal through a pidfd, which never reaches a process that reused the pid).
struct ChildRef {
  pid_t pid;
  int exit_event;  // -1 for none
};

// Reaps the child if it has exited, without blocking: its raw wait status word (as waitpid
// gives it), or nullopt while it runs. Fails with the wait's error number (EINTR is retried).
// Thread-safe; never throws.
Result<std::optional<int>, int> try_reap(ChildRef child) noexcept;

// Reaps the child, blocking until it has exited (send SIGKILL first where it must not take
// long); gives the raw wait status, or -1 if the wait failed. Thread-safe; never throws.
int reap(ChildRef child) noexcept;

// Sends `signal_number` to the unreaped child. Returns 0 or the error number. Thread-safe;
// never blocks; never throws.
int signal_child(ChildRef child, int signal_number) noexcept;

}  // namespace ostrel::platform
