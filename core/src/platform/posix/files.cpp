#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace ostrel::platform {
namespace {

// O_SEARCH opens a directory with search permission alone; where it is missing (glibc) the
// directory must be readable. Apple's headers define it from the macOS 13 SDK on, with no
// availability marking, as O_EXEC | O_DIRECTORY, and kernels before 13 do not know O_EXEC: a
// Mac build takes it only when the oldest macOS it may run on has it.
#if defined(O_SEARCH) && (!defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) || \
                          __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ >= 130000)
constexpr int kDirectoryAccess = O_SEARCH;
#else
constexpr int kDirectoryAccess = O_RDONLY;
#endif

}  // namespace

// Another thread's fork between pipe() and the fcntl()s can copy these ends into its child;
// there is no pipe2 in POSIX.1-2008 to close that gap.
Result<Pipe, int> make_pipe() noexcept {
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return errno;
  }
  return pipe;
}

UniqueFd open_current_directory() noexcept {
  return UniqueFd(::open(".", kDirectoryAccess | O_DIRECTORY | O_CLOEXEC));
}

bool path_exists(std::string_view path, int base_directory) noexcept {
  if (path.find('\0') != std::string_view::npos) return false;
  const int at = base_directory >= 0 && !path.starts_with('/') ? base_directory : AT_FDCWD;
  try {
    struct stat info;
    return ::fstatat(at, std::string(path).c_str(), &info, 0) == 0;
  } catch (...) {
    return false;  // no memory for the path's copy
  }
}

}  // namespace ostrel::platform
