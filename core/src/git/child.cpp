#include "git/child.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "git/exit_status.h"
#include "git/kernel_features.h"
#include "git/process_tree.h"
#include "git/syscall_numbers.h"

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
      killed_(other.killed_) {}

GitChild& GitChild::operator=(GitChild&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
    killed_ = other.killed_;
  }
  return *this;
}

GitChild::~GitChild() {
  abandon();
}

namespace {

// waitid on git alone: through the pidfd where the kernel takes one, else by pid.
int wait_for(pid_t pid, const UniqueFd& pidfd, siginfo_t& info, int options) {
  const bool by_pidfd = pidfd.valid() && kernel_features().waitid_pidfd;
  const idtype_t type = by_pidfd ? static_cast<idtype_t>(P_PIDFD) : P_PID;
  const id_t id = by_pidfd ? static_cast<id_t>(pidfd.get()) : static_cast<id_t>(pid);
  int result;
  do {
    result = ::waitid(type, id, &info, options);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

void GitChild::abandon() {
  if (pid_ < 0 || reaped_) return;
  // Either git is killed here, or the termination step already delivered SIGKILL: in both
  // cases the blocking wait below is short.
  if (!killed_) kill();
  siginfo_t info{};
  wait_for(pid_, pidfd_, info, WEXITED);
  reaped_ = true;
}

Result<ReapState, int> GitChild::try_reap() {
  if (reaped_) return ReapState::reaped;
  siginfo_t info{};
  if (wait_for(pid_, pidfd_, info, WEXITED | WNOHANG) != 0) return errno;
  if (info.si_pid == 0) return ReapState::running;
  reaped_ = true;
  wait_status_ = wait_status_from_siginfo(info);
  return ReapState::reaped;
}

int GitChild::signal(int signal_number) {
  // Through the pidfd, so the signal can never reach a process that reused the pid. Without
  // one the pid is still git's: git is not reaped yet.
  if (pidfd_.valid() && kernel_features().pidfd_send_signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) == 0 ? 0
                                                                                          : errno;
  }
  return ::kill(pid_, signal_number) == 0 ? 0 : errno;
}

int GitChild::kill() {
  if (reaped_ || pid_ < 0) return 0;
  // Stopped, git can neither start more processes nor reap those it has while they are
  // found; SIGKILL ends a stopped process all the same.
  if (!killed_) {
    signal(SIGSTOP);
    kill_descendants(pid_);
  }
  const int error = signal(SIGKILL);
  if (error == 0) killed_ = true;
  return error;
}

}  // namespace ostrel
