// The part of files.h that POSIX alone provides, shared by every back end.

#include <fcntl.h>

#include <cerrno>

#include "platform/files.h"

namespace ostrel::platform {

int move_above_stdio(UniqueFd& fd) noexcept {
  if (fd.get() > 2) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

}  // namespace ostrel::platform
