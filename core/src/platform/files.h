#pragma once

// Descriptors the git layer makes: close-on-exec pipes and the pinned base directory.

#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace ostrel::platform {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec (atomically where the system has pipe2; else set
// just after pipe(), when a fork of another thread in that instant may still copy them).
// Fails with the error number. Thread-safe; never throws.
Result<Pipe, int> make_pipe() noexcept;

// Moves `fd` above 2 (close-on-exec) unless it is there already: a host may have closed its
// own standard streams, and a start puts descriptors onto 0, 1 and 2, which must not clobber
// one it copies. Returns 0 or the error number. Thread-safe; never throws.
int move_above_stdio(UniqueFd& fd) noexcept;

// The current directory, opened so that a later start can take a relative directory from it
// though another thread changes the current directory meanwhile: close-on-exec, needing no
// read permission where the system allows. Invalid when it cannot be opened (no descriptor
// left, the directory is gone). Thread-safe; never throws.
UniqueFd open_current_directory() noexcept;

// True when `path` (following symbolic links; a relative one from `base_directory` when that
// is a descriptor, else from the current directory) names anything. False for a text holding
// a NUL byte. Thread-safe; never throws.
bool path_exists(std::string_view path, int base_directory) noexcept;

}  // namespace ostrel::platform
