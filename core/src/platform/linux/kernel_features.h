#pragma once

// Which of the process interfaces newer than Linux 4.18 that the spawn, GitChild and the
// process-tree walk use this kernel offers. Each has a fallback, so that the guarantees hold
// without it:
// - pidfd_open (5.3): without it a child's exit is found by polling waitid(P_PID) on a
//   timer, and signals go through kill(pid), sent only while the child is unreaped (its
//   pid cannot be reused before it is reaped);
// - pidfd_send_signal (5.1) and waitid(P_PIDFD) (5.4): used with a pidfd when present;
// - /proc/<pid>/task/<tid>/children (CONFIG_PROC_CHILDREN): without it a process's children
//   are found by scanning every /proc/<pid>/stat;
// - close_range (5.9): without it the spawned child closes what /proc/self/fd lists, or
//   every descriptor below its limit.

namespace ostrel::platform::detail {

struct KernelFeatures {
  bool pidfd_open = false;
  bool pidfd_send_signal = false;
  bool waitid_pidfd = false;
  bool proc_children = false;
  bool close_range = false;
};

// Probed on the first call, once per process, with harmless calls (ENOSYS, or EINVAL for an
// unknown waitid idtype, means absent). Thread-safe; never blocks beyond the first call's
// few system calls; never throws.
const KernelFeatures& kernel_features() noexcept;

}  // namespace ostrel::platform::detail
