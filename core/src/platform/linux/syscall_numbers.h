#pragma once

#include <sys/syscall.h>
#include <sys/wait.h>

// Numbers of the process system calls that C libraries older than the kernels offering them
// do not define. Each is the same on every architecture.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// waitid's idtype for a pidfd (Linux 5.4).
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
