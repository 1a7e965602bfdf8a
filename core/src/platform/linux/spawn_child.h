#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ostrel::platform::detail {

// Everything the child of start_child needs, prepared by the parent before the clone:
// the child shares the parent's memory and may neither allocate nor lock.
struct ChildPlan {
  pid_t parent = -1;        // the creating process; the child gives up if it is gone
  int base_directory = -1;  // where a relative `directory` starts; -1: the current one
  const char* directory = nullptr;
  int stdin_fd = -1;  // each above 2, so that the dup2s cannot clobber one another
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // close-on-exec write end that receives a failed step's errno
  bool close_range_works = false;
  const char* const* candidates = nullptr;  // absolute paths of "git" to try, in order
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// The child's whole life, run on its own stack by clone(CLONE_VM | CLONE_VFORK): every signal
// to its default action, death with the parent (PR_SET_PDEATHSIG = SIGKILL), the change of
// directory, stdin, stdout and stderr in place, every other descriptor closed, an empty signal
// mask, then execve of each candidate. On failure it writes the errno (an int) to report_fd
// and exits with 127; it never returns. Makes raw system calls only: no libc function, no
// errno, no allocation, no lock.
int spawn_child_main(void* plan);

}  // namespace ostrel::platform::detail
