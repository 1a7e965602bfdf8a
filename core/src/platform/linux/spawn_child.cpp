#include "platform/linux/spawn_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/linux/syscall_numbers.h"

// This file is built without sanitizers: its code runs in a child that shares the parent's
// memory, where a sanitizer's bookkeeping would write into the parent's state.

namespace ostrel::platform::detail {
namespace {

// A system call without libc: the result, or -errno. Nothing is written to errno, whose
// thread-local slot in this child is the suspended parent thread's.
#if defined(__x86_64__)
[[gnu::always_inline]] inline long sys(long number, long a = 0, long b = 0, long c = 0,
                                       long d = 0) {
  register long r10 __asm__("r10") = d;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long sys(long number, long a = 0, long b = 0, long c = 0,
                                       long d = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory", "cc");
  return x0;
}
#else
// Elsewhere through libc's syscall(), which does write errno: harmless here, since the
// parent thread reads errno only after its own calls.
inline long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long result = ::syscall(number, a, b, c, d);
  return result == -1 ? -errno : result;
}
#endif

constexpr long kSigsetBytes = 8;  // the kernel's sigset_t: 64 signals

// The kernel's struct sigaction on x86-64 and arm64; all zero is SIG_DFL with no flags.
struct KernelSigaction {
  unsigned long handler = 0;
  unsigned long flags = 0;
  unsigned long restorer = 0;
  std::uint64_t mask = 0;
};

[[noreturn]] void fail(const ChildPlan& plan, long error) {
  const int number = static_cast<int>(error);
  sys(SYS_write, plan.report_fd, reinterpret_cast<long>(&number), sizeof number);
  for (;;) sys(SYS_exit_group, 127);
}

void reset_signal_dispositions() {
  const KernelSigaction default_action;
  for (long signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&default_action), 0, kSigsetBytes);
  }
}

void change_directory(const ChildPlan& plan) {
  if (plan.base_directory >= 0 && plan.directory[0] != '/') {
    if (long result = sys(SYS_fchdir, plan.base_directory); result < 0) fail(plan, -result);
  }
  if (long result = sys(SYS_chdir, reinterpret_cast<long>(plan.directory)); result < 0) {
    fail(plan, -result);
  }
}

void set_standard_streams(const ChildPlan& plan) {
  const int sources[] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (long target = 0; target < 3; ++target) {
    // dup3 rather than dup2, which arm64 lacks; the sources are never 0, 1 or 2.
    if (long result = sys(SYS_dup3, sources[target], target, 0); result < 0) fail(plan, -result);
  }
}

bool close_with_close_range(const ChildPlan& plan) {
  const unsigned keep = static_cast<unsigned>(plan.report_fd);
  if (keep > 3 && sys(SYS_close_range, 3, keep - 1, 0) != 0) return false;
  return sys(SYS_close_range, keep + 1, ~0u, 0) == 0;
}

// Reads /proc/self/fd; false when it cannot, having closed what it found so far.
bool close_listed_in_proc(const ChildPlan& plan) {
  const long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[1024];
  bool complete = false;
  for (;;) {
    const long length =
        sys(SYS_getdents64, dir, reinterpret_cast<long>(buffer), static_cast<long>(sizeof buffer));
    if (length <= 0) {
      complete = length == 0;
      break;
    }
    bool closed = false;
    for (long at = 0; at < length;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      const char* record = buffer + at;
      const auto record_length = *reinterpret_cast<const unsigned short*>(record + 16);
      at += record_length;
      const char* name = record + 19;
      if (*name < '0' || *name > '9') continue;  // "." and ".."
      long fd = 0;
      for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + (*name - '0');
      if (fd < 3 || fd == dir || fd == plan.report_fd) continue;
      sys(SYS_close, fd);
      closed = true;
    }
    // Start over after closing, as glibc's closefrom does: the listing changed under us.
    if (closed && sys(SYS_lseek, dir, 0, SEEK_SET) < 0) break;
  }
  sys(SYS_close, dir);
  return complete;
}

void close_up_to_the_limit(const ChildPlan& plan) {
  struct {
    std::uint64_t soft, hard;
  } limit{1024, 1024};
  sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit));
  for (std::uint64_t fd = 3; fd < limit.soft && fd <= 0x7fffffff; ++fd) {
    if (static_cast<long>(fd) != plan.report_fd) sys(SYS_close, static_cast<long>(fd));
  }
}

// Every descriptor but 0, 1, 2 and the report pipe, which closes itself at exec. Kernels
// before 5.9 have no close_range; a system without /proc leaves only the limit to go by.
void close_other_descriptors(const ChildPlan& plan) {
  if (plan.close_range_works && close_with_close_range(plan)) return;
  if (close_listed_in_proc(plan)) return;
  close_up_to_the_limit(plan);
}

}  // namespace

int spawn_child_main(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  // The parent blocked every signal around the clone, so no handler of the host can run on
  // this shared memory until each is back to its default.
  reset_signal_dispositions();
  if (long result = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL); result < 0) fail(plan, -result);
  // A parent that died before the prctl sent no signal: we would now belong to a reaper.
  if (sys(SYS_getppid) != plan.parent) fail(plan, ESRCH);
  change_directory(plan);
  set_standard_streams(plan);
  close_other_descriptors(plan);
  const std::uint64_t none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetBytes);

  // Which error a failed search reports, as execvp decides it: a candidate that exists but
  // may not be run wins; otherwise "not there". A PATH entry naming a file gives ENOTDIR
  // here, which must not read as a missing worktree: the directory change already worked.
  bool access_denied = false;
  for (std::size_t i = 0; i < plan.candidate_count; ++i) {
    const long error = -sys(SYS_execve, reinterpret_cast<long>(plan.candidates[i]),
                            reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
    if (error == EACCES) {
      access_denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      fail(plan, error);
    }
  }
  fail(plan, access_denied ? EACCES : ENOENT);
}

}  // namespace ostrel::platform::detail
