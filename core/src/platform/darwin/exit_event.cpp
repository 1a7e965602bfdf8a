// A child's exit as an event on macOS: a kqueue of its own that watches the pid with
// EVFILT_PROC NOTE_EXIT, and so becomes readable (to the poller's kqueue) once git exits.

#include <errno.h>
#include <fcntl.h>
#include <sys/event.h>

#include "platform/process.h"

namespace ostrel::platform {

Result<UniqueFd, int> open_exit_event(pid_t pid) noexcept {
  UniqueFd queue(::kqueue());
  if (!queue.valid() || ::fcntl(queue.get(), F_SETFD, FD_CLOEXEC) != 0) return errno;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) == 0) return queue;
  if (errno != ESRCH) return errno;
  // The child has exited already and takes no filter: readable at once, so it is reaped now.
  EV_SET(&change, 0, EVFILT_USER, EV_ADD, NOTE_TRIGGER, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return errno;
  return queue;
}

}  // namespace ostrel::platform
