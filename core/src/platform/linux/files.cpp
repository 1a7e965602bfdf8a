#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace ostrel::platform {

Result<Pipe, int> make_pipe() noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd open_current_directory() noexcept {
  return UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool path_exists(std::string_view path, int base_directory) noexcept {
  if (path.find('\0') != std::string_view::npos) return false;
  const int at = base_directory >= 0 && !path.starts_with('/') ? base_directory : AT_FDCWD;
  try {
    // An O_PATH open resolves the text exactly as stat would, without opening the file itself.
    UniqueFd opened(::openat(at, std::string(path).c_str(), O_PATH | O_CLOEXEC));
    return opened.valid();
  } catch (...) {
    return false;  // no memory for the path's copy
  }
}

}  // namespace ostrel::platform
