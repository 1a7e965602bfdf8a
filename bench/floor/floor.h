#pragma once
// The floor of the benchmarks: the least a program can do to get git's status output. It
// posix_spawns git with the module's own arguments, reads both pipes to the end and reaps git.
// Nothing is parsed, so anything a library adds shows up against it.
//
// floor_git_status: thread-safe (no shared state), blocks until git has exited, closes every
// descriptor it opens. git gets this process's environment. Returns an empty string on
// success, else what failed; out and err hold git's output either way. With `discard`, git's
// standard output goes to the null device and `out` stays empty: git's own work alone.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "git/env.h"

extern char** environ;

namespace floor_bench {

inline std::string failure(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Reads both pipes to the end; closes them.
inline std::string drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer{};
  std::string failed;
  int open_count = 2;
  while (open_count > 0 && failed.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) failed = failure("poll", errno);
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) failed = failure("read", errno);
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  return failed;
}

inline std::string floor_git_status(const char* directory, std::string& out, std::string& err,
                                    bool discard = false) {
  out.clear();
  err.clear();
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return failure("pipe2", errno);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return failure("pipe2", error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory);
  std::array<char*, ostrel::git_status_args.size() + 1> argv{};
  for (std::size_t i = 0; i < ostrel::git_status_args.size(); ++i) {
    argv[i] = const_cast<char*>(ostrel::git_status_args[i]);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return failure("posix_spawnp", spawned);
  }

  std::string failed = drain(out_pipe[0], err_pipe[0], out, err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failure("waitpid", errno);
  }
  if (failed.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    failed = "git status failed: " + err;
  }
  return failed;
}

}  // namespace floor_bench
