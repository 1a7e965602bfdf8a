#include "platform/linux/kernel_features.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/syscall_numbers.h"

namespace ostrel::platform::detail {
namespace {

bool present(long result) {
  return result == 0 || errno != ENOSYS;
}

KernelFeatures probe() noexcept {
  KernelFeatures features;
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  features.pidfd_open = self >= 0;
  if (self >= 0) {
    // Signal 0 only checks that the call exists and that we may signal ourselves.
    features.pidfd_send_signal = present(::syscall(SYS_pidfd_send_signal, self, 0, nullptr, 0));
    // We are not our own child: ECHILD where the idtype is known, EINVAL where it is not.
    siginfo_t info{};
    const int waited =
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self), &info, WEXITED | WNOHANG);
    features.waitid_pidfd = waited == 0 || errno != EINVAL;
    ::close(self);
  } else {
    features.pidfd_send_signal = present(::syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0));
  }
  char children[64];
  std::snprintf(children, sizeof children, "/proc/self/task/%ld/children", ::syscall(SYS_gettid));
  features.proc_children = ::access(children, R_OK) == 0;
  // Closing the descriptor ~0 is a no-op wherever the call exists.
  features.close_range = ::syscall(SYS_close_range, ~0u, ~0u, 0) == 0;
  return features;
}

}  // namespace

const KernelFeatures& kernel_features() noexcept {
  static const KernelFeatures features = probe();
  return features;
}

}  // namespace ostrel::platform::detail
