// The Linux start: clone(CLONE_VM | CLONE_VFORK) into spawn_child_main, which makes raw system
// calls only, so that the child also dies with the thread that started it (PR_SET_PDEATHSIG),
// which posix_spawn cannot ask for.

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "platform/files.h"
#include "platform/linux/kernel_features.h"
#include "platform/linux/spawn_child.h"
#include "platform/process.h"

namespace ostrel::platform {
namespace {

// The child's stack: a block of the caller's own, which is idle while the child runs
// (CLONE_VFORK) and copied where vfork is a fork. The child needs little: raw system calls
// and one small buffer.
struct alignas(64) ChildStack {
  static constexpr std::size_t kSize = 32 * 1024;
  char bytes[kSize];
  void* top() { return bytes + kSize; }  // stacks grow down
};

// Every signal, glibc's internal ones included (pthread_sigmask would leave those open),
// blocked on this thread for as long as the object lives: no handler of the host may run
// in the child, which shares our memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, sizeof all);
  }
  ~AllSignalsBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  std::uint64_t previous_ = 0;
};

#ifndef OSTREL_HAVE_EXPORTED_CLONE
#error "OSTREL_HAVE_EXPORTED_CLONE is set by core/CMakeLists.txt"
#endif

#if OSTREL_HAVE_EXPORTED_CLONE
// clone() under ThreadSanitizer is taken for a fork and its state rebuilt in the child,
// which here shares our memory; glibc's own name for the same wrapper is not intercepted.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);
#endif

int clone_child(int (*function)(void*), void* stack, int flags, void* argument) {
#if OSTREL_HAVE_EXPORTED_CLONE
  return __clone(function, stack, flags, argument);
#else
  // musl exports only clone(); ThreadSanitizer does not run on musl.
  return ::clone(function, stack, flags, argument);
#endif
}

// Starts the child and waits for its verdict: 0 once it has executed a candidate, else the
// errno of the step that failed. A child that failed has been reaped. Sets *pid either way.
int run_child(detail::ChildPlan& plan, UniqueFd report_read_end, UniqueFd report_write_end,
              pid_t* pid) {
  ChildStack stack;
  {
    AllSignalsBlocked blocked;
    // CLONE_VFORK: we resume once the child has executed git or exited.
    *pid =
        clone_child(detail::spawn_child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  if (*pid < 0) return errno;
  // Where vfork is emulated by a plain fork (qemu-user, valgrind), the child still runs
  // now: the report pipe ends when it has executed git or exited.
  report_write_end.reset();
  int child_error = 0;
  std::size_t got = 0;
  while (got < sizeof child_error) {
    const ssize_t n = ::read(report_read_end.get(), reinterpret_cast<char*>(&child_error) + got,
                             sizeof child_error - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      child_error = errno;
      ::kill(*pid, SIGKILL);  // unreaped, so the pid is still this child's
      got = sizeof child_error;
    }
  }
  if (got == 0) return 0;
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child_error != 0 ? child_error : EIO;
}

}  // namespace

int start_child(const StartPlan& start, pid_t* pid) noexcept {
  auto report = make_pipe();
  if (!report) return report.error();
  if (int error = move_above_stdio(report.value().read_end); error != 0) return error;
  if (int error = move_above_stdio(report.value().write_end); error != 0) return error;

  detail::ChildPlan plan;
  plan.parent = ::getpid();
  plan.base_directory = start.base_directory;
  plan.directory = start.directory;
  plan.stdin_fd = start.stdin_fd;
  plan.stdout_fd = start.stdout_fd;
  plan.stderr_fd = start.stderr_fd;
  plan.report_fd = report.value().write_end.get();
  plan.close_range_works = detail::kernel_features().close_range;
  plan.candidates = start.candidates;
  plan.candidate_count = start.candidate_count;
  plan.argv = start.argv;
  plan.envp = start.envp;

  return run_child(plan, std::move(report.value().read_end),
                   std::move(report.value().write_end), pid);
}

}  // namespace ostrel::platform
