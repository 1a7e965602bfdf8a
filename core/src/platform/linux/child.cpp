// Reaping and signalling a child through its pidfd where the kernel has them (5.3, 5.4),
// else by pid with waitid(P_PID) and kill(), both safe while the child is unreaped.

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/kernel_features.h"
#include "platform/linux/syscall_numbers.h"
#include "platform/process.h"
#include "platform/wait_status.h"

namespace ostrel::platform {
namespace {

// waitid on the child alone: through the pidfd where the kernel takes one, else by pid.
int wait_for(ChildRef child, siginfo_t& info, int options) {
  const bool by_pidfd = child.exit_event >= 0 && detail::kernel_features().waitid_pidfd;
  const idtype_t type = by_pidfd ? static_cast<idtype_t>(P_PIDFD) : P_PID;
  const id_t id = by_pidfd ? static_cast<id_t>(child.exit_event) : static_cast<id_t>(child.pid);
  int result;
  do {
    result = ::waitid(type, id, &info, options);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

Result<UniqueFd, int> open_exit_event(pid_t pid) noexcept {
  // Kernels before 5.3 have no pidfds; the child is then handed out without one.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() && errno != ENOSYS) return errno;
  return pidfd;
}

Result<std::optional<int>, int> try_reap(ChildRef child) noexcept {
  siginfo_t info{};
  if (wait_for(child, info, WEXITED | WNOHANG) != 0) return errno;
  if (info.si_pid == 0) return std::optional<int>();
  return std::optional<int>(wait_status_from_siginfo(info));
}

int reap(ChildRef child) noexcept {
  siginfo_t info{};
  if (wait_for(child, info, WEXITED) != 0) return -1;
  return wait_status_from_siginfo(info);
}

int signal_child(ChildRef child, int signal_number) noexcept {
  // Through the pidfd, so the signal can never reach a process that reused the pid. Without
  // one the pid is still the child's: it is not reaped yet.
  if (child.exit_event >= 0 && detail::kernel_features().pidfd_send_signal) {
    return ::syscall(SYS_pidfd_send_signal, child.exit_event, signal_number, nullptr, 0) == 0
               ? 0
               : errno;
  }
  return ::kill(child.pid, signal_number) == 0 ? 0 : errno;
}

}  // namespace ostrel::platform
