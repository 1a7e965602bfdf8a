// Runs a command as if on a 4.18 kernel, as far as the addon's system calls go: pidfd_open,
// pidfd_send_signal, clone3 and close_range fail with ENOSYS, and waitid on a pidfd (P_PIDFD)
// with EINVAL, as kernels before 5.3 / 5.4 / 5.9 answer. A seccomp filter does it, so every
// process the command starts (node, its workers' children, git) inherits it.
//
//   old-kernel COMMAND [ARG]...
//
// Before running COMMAND it checks that each call is refused as intended, so a filter that stops
// matching (new numbers, another architecture) fails loudly instead of testing nothing.
// Not emulated: a real 4.18 kernel ignores the CLONE_PIDFD flag of clone(); a filter cannot.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCH AUDIT_ARCH_AARCH64
#else
#error "unknown architecture"
#endif

#define P_PIDFD_ID 3

#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define RETURN(value) BPF_STMT(BPF_RET | BPF_K, (value))
// Jumps over the next `skip` instructions unless the accumulator equals `value`.
#define UNLESS(value, skip) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (value), 0, (skip))

static struct sock_filter filter[] = {
    LOAD(arch),
    UNLESS(ARCH, 13),
    LOAD(nr),
    UNLESS(__NR_pidfd_open, 1),
    RETURN(SECCOMP_RET_ERRNO | ENOSYS),
    UNLESS(__NR_pidfd_send_signal, 1),
    RETURN(SECCOMP_RET_ERRNO | ENOSYS),
    UNLESS(__NR_clone3, 1),
    RETURN(SECCOMP_RET_ERRNO | ENOSYS),
    UNLESS(__NR_close_range, 1),
    RETURN(SECCOMP_RET_ERRNO | ENOSYS),
    UNLESS(__NR_waitid, 3),
    LOAD(args[0]),
    UNLESS(P_PIDFD_ID, 1),
    RETURN(SECCOMP_RET_ERRNO | EINVAL),
    RETURN(SECCOMP_RET_ALLOW),
};

// Each call with arguments the kernel itself would refuse with another error, so only the
// filter's answer passes.
static int refused(const char* name, long result, int expected) {
  if (result == -1 && errno == expected) return 1;
  fprintf(stderr, "old-kernel: %s gave %ld (%s), not %s\n", name, result, strerror(errno), strerror(expected));
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: old-kernel COMMAND [ARG]...\n");
    return 2;
  }
  struct sock_fprog program = {.len = sizeof filter / sizeof filter[0], .filter = filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("old-kernel: cannot install the seccomp filter");
    return 1;
  }
  int ok = refused("pidfd_open", syscall(__NR_pidfd_open, -1, ~0u), ENOSYS) &
           refused("pidfd_send_signal", syscall(__NR_pidfd_send_signal, -1, 0, NULL, ~0u), ENOSYS) &
           refused("clone3", syscall(__NR_clone3, NULL, 0), ENOSYS) &
           refused("close_range", syscall(__NR_close_range, 2u, 1u, 0u), ENOSYS) &
           refused("waitid(P_PIDFD)", syscall(__NR_waitid, P_PIDFD_ID, -1, NULL, 4 /* WEXITED */, NULL), EINVAL);
  if (!ok) return 1;
  execvp(argv[1], argv + 1);
  fprintf(stderr, "old-kernel: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
