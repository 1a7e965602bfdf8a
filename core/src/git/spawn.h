#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "git/child.h"
#include "git/env.h"

namespace ostrel {

// Why no git process resulted: an OS error number, or our own refusal of a NUL byte.
class StartError {
 public:
  static StartError os(int error_number) { return StartError(error_number); }
  static StartError nul_byte() { return StartError(0); }

  // The error number, absent for the NUL-byte refusal.
  std::optional<int> os_error() const {
    return error_number_ != 0 ? std::optional<int>(error_number_) : std::nullopt;
  }
  // "{description} (os error N)" or "nul byte found in provided data".
  std::string text() const;

 private:
  explicit StartError(int error_number) : error_number_(error_number) {}
  int error_number_;
};

// Starts `git status ...` (git_status_args) in `directory` with exactly `env` as its
// environment: stdin from /dev/null, stdout and stderr to pipes, default signal
// dispositions and an empty signal mask, no descriptor but 0, 1 and 2, SIGKILL when the
// calling thread ends where the platform can (call it from a thread that outlives git). A
// relative `directory` starts at `base_directory` when that is a descriptor (borrowed, not
// closed), else at the current directory. "git" is looked up along the absolute entries
// of the PATH of `env` (not ours); none holding git is ENOENT. Blocks the caller for the
// length of the start; never waits for git. The GitChild has no exit event where the system
// or kernel has none. Thread-safe; never throws (beyond allocation failure).
Result<GitChild, StartError> spawn_git_status(std::string_view directory, const EnvPairs& env,
                                              int base_directory = -1);

// True when `directory` (following symbolic links, relative ones from `base_directory` as
// in spawn_git_status) names anything; false for a text holding a NUL byte. Thread-safe;
// never throws.
bool directory_exists(std::string_view directory, int base_directory = -1);

}  // namespace ostrel
