// The floor of the benchmark: the least a program can do to get git's status output. It
// posix_spawns the same git command, reads both pipes to the end, reaps git, and prints each
// call's wall time. Nothing is parsed, so anything a library adds shows up against it.
//
// Usage: floor ITERATIONS DIRECTORY [PAUSE_MICROSECONDS]
// Sleeps PAUSE_MICROSECONDS (default 1000) before each call, untimed, as the suite does before
// each call of the other approaches, so that every call starts from the same idle state.
// Prints "t NANOSECONDS" per call, then "bytes N" (stdout of the last call) and "rss KIB", the
// peak resident size of this process image. git gets this process's environment.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Runs git once; returns the number of bytes of standard output.
std::size_t run_git(const char* directory, std::string& out, std::string& err) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory);

  char* argv[] = {const_cast<char*>("git"),
                  const_cast<char*>("status"),
                  const_cast<char*>("--porcelain=v2"),
                  const_cast<char*>("--branch"),
                  const_cast<char*>("--untracked-files=all"),
                  const_cast<char*>("--no-ahead-behind"),
                  const_cast<char*>("-z"),
                  nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) fail("posix_spawnp", spawned);

  out.clear();
  err.clear();
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer{};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read", errno);
      if (n == 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "floor: git status failed: %s\n", err.c_str());
    std::exit(1);
  }
  return out.size();
}

// VmHWM rather than getrusage: ru_maxrss survives fork and exec, so it would report the
// resident size of whoever forked us.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      break;
    }
    status.ignore(4096, '\n');
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: floor ITERATIONS DIRECTORY [PAUSE_MICROSECONDS]\n");
    return 2;
  }
  long iterations = std::strtol(argv[1], nullptr, 10);
  long pause_us = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1000;
  const timespec pause{pause_us / 1'000'000, (pause_us % 1'000'000) * 1000};
  std::string out;
  std::string err;
  std::size_t bytes = 0;
  for (long i = 0; i < iterations; ++i) {
    if (pause_us > 0) nanosleep(&pause, nullptr);
    std::int64_t start = now_ns();
    bytes = run_git(argv[2], out, err);
    std::printf("t %lld\n", static_cast<long long>(now_ns() - start));
  }
  std::printf("bytes %zu\nrss %ld\n", bytes, peak_rss_kib());
  return 0;
}
