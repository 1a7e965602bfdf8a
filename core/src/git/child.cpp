#include "git/child.h"

#include <signal.h>

#include <utility>

#include "git/process_tree.h"

namespace ostrel {

GitChild::GitChild(pid_t pid, UniqueFd exit_event, UniqueFd stdout_fd, UniqueFd stderr_fd)
    : pid_(pid),
      exit_event_(std::move(exit_event)),
      stdout_(std::move(stdout_fd)),
      stderr_(std::move(stderr_fd)) {}

GitChild::GitChild(GitChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_event_(std::move(other.exit_event_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(other.reaped_),
      wait_status_(other.wait_status_),
      killed_(other.killed_) {}

GitChild& GitChild::operator=(GitChild&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    exit_event_ = std::move(other.exit_event_);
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

void GitChild::abandon() {
  if (pid_ < 0 || reaped_) return;
  // Either git is killed here, or the termination step already delivered SIGKILL: in both
  // cases the blocking wait below is short.
  if (!killed_) kill();
  platform::reap(ref());
  reaped_ = true;
}

Result<ReapState, int> GitChild::try_reap() {
  if (reaped_) return ReapState::reaped;
  auto reaped = platform::try_reap(ref());
  if (!reaped.ok()) return reaped.error();
  if (!reaped.value()) return ReapState::running;
  reaped_ = true;
  wait_status_ = *reaped.value();
  return ReapState::reaped;
}

int GitChild::kill() {
  if (reaped_ || pid_ < 0) return 0;
  // Stopped, git can neither start more processes nor reap those it has while they are
  // found; SIGKILL ends a stopped process all the same.
  if (!killed_) {
    platform::signal_child(ref(), SIGSTOP);
    kill_descendants(pid_);
  }
  const int error = platform::signal_child(ref(), SIGKILL);
  if (error == 0) killed_ = true;
  return error;
}

}  // namespace ostrel
