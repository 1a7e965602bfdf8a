// Reaping with waitpid on the child's pid alone, and signals by pid: both safe while the
// child is unreaped, since its pid cannot be reused before. Never waitid: on macOS it can
// hang on a zombie.

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/process.h"

namespace ostrel::platform {
namespace {

pid_t wait_for(pid_t pid, int* status, int options) noexcept {
  pid_t result;
  do {
    result = ::waitpid(pid, status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

Result<std::optional<int>, int> try_reap(ChildRef child) noexcept {
  int status = 0;
  const pid_t result = wait_for(child.pid, &status, WNOHANG);
  if (result < 0) return errno;
  if (result == 0) return std::optional<int>();
  return std::optional<int>(status);
}

int reap(ChildRef child) noexcept {
  int status = 0;
  return wait_for(child.pid, &status, 0) == child.pid ? status : -1;
}

int signal_child(ChildRef child, int signal_number) noexcept {
  return ::kill(child.pid, signal_number) == 0 ? 0 : errno;
}

}  // namespace ostrel::platform
