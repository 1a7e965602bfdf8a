// The portable start: posix_spawn, with the directory change as a file action (the _np
// extensions glibc 2.29, macOS 10.15 and the BSDs have) and the parent checking the
// directory first, since posix_spawn reports a failed change of directory like a failed exec.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/process.h"

namespace ostrel::platform {
namespace {

// The error chdir would give for the plan's directory, or 0.
int check_directory(const StartPlan& plan) {
  const int at = plan.base_directory >= 0 && plan.directory[0] != '/' ? plan.base_directory
                                                                      : AT_FDCWD;
  struct stat info;
  if (::fstatat(at, plan.directory, &info, 0) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Every signal to its default action and an empty mask, so that nothing the host set up
  // reaches git.
  int prepare() {
    if (error_ != 0) return error_;
    // sigfillset leaves out the C library's own signals (glibc's 32 and 33), which glibc's
    // posix_spawn then sets ignored in the child; a set with every bit takes them in.
    sigset_t every;
    std::memset(&every, 0xff, sizeof every);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the descriptors the actions name
#endif
    if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &every)) return error;
    if (int error = ::posix_spawnattr_setsigmask(&attributes_, &none)) return error;
    return ::posix_spawnattr_setflags(&attributes_, flags);
  }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

class FileActions {
 public:
  FileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // The directory, then 0, 1 and 2, then every other descriptor closed where the C library
  // can say so (elsewhere everything of ours is close-on-exec; a host's descriptor that is
  // not may reach git).
  int prepare(const StartPlan& plan) {
    if (error_ != 0) return error_;
#if OSTREL_HAVE_ADDCHDIR_NP
    if (plan.base_directory >= 0 && plan.directory[0] != '/') {
      if (int error = ::posix_spawn_file_actions_addfchdir_np(&actions_, plan.base_directory)) {
        return error;
      }
    }
    if (int error = ::posix_spawn_file_actions_addchdir_np(&actions_, plan.directory)) {
      return error;
    }
#else
    return ENOSYS;  // no way to start a child in another directory
#endif
    const int sources[] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
    for (int target = 0; target < 3; ++target) {
      if (int error = ::posix_spawn_file_actions_adddup2(&actions_, sources[target], target)) {
        return error;
      }
    }
#if OSTREL_HAVE_ADDCLOSEFROM_NP
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return error;
#endif
    return 0;
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

}  // namespace

int start_child(const StartPlan& plan, pid_t* pid) noexcept {
  if (int error = check_directory(plan); error != 0) return error;
  SpawnAttributes attributes;
  if (int error = attributes.prepare(); error != 0) return error;
  FileActions actions;
  if (int error = actions.prepare(plan); error != 0) return error;

  // Which error a failed search reports, as execvp decides it: a candidate that exists but
  // may not be run wins; otherwise "not there". A PATH entry naming a file gives ENOTDIR.
  bool access_denied = false;
  for (std::size_t i = 0; i < plan.candidate_count; ++i) {
    const int error = ::posix_spawn(pid, plan.candidates[i], actions.get(), attributes.get(),
                                    plan.argv, plan.envp);
    if (error == 0) return 0;
    if (error == EACCES) {
      access_denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      return error;
    }
  }
  return access_denied ? EACCES : ENOENT;
}

}  // namespace ostrel::platform
