#include "git/child.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "git/exit_status.h"

namespace ostrel {

GitChild::GitChild(pid_t pid, UniqueFd pidfd, UniqueFd stdout_fd, UniqueFd stderr_fd)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdout_(std::move(stdout_fd)),
      stderr_(std::move(stderr_fd)) {}

GitChild::GitChild(GitChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(other.reaped_),
      wait_status_(other.wait_status_),
      kill_on_abandon_(other.kill_on_abandon_) {}

GitChild& GitChild::operator=(GitChild&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
    kill_on_abandon_ = other.kill_on_abandon_;
  }
  return *this;
}

GitChild::~GitChild() {
  abandon();
}

void GitChild::abandon() {
  if (pid_ < 0 || reaped_) return;
  // Either the flag is set and git is killed here, or the termination step already
  // delivered SIGKILL: in both cases the blocking wait below is short.
  if (kill_on_abandon_) kill();
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  reaped_ = true;
}

Result<ReapState, int> GitChild::try_reap() {
  if (reaped_) return ReapState::reaped;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno;
  if (info.si_pid == 0) return ReapState::running;
  reaped_ = true;
  wait_status_ = wait_status_from_siginfo(info);
  return ReapState::reaped;
}

int GitChild::kill() {
  if (reaped_) return 0;
  // Through the pidfd, so the signal can never reach a process that reused the pid.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) return errno;
  kill_on_abandon_ = false;
  return 0;
}

}  // namespace ostrel
