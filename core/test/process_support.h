#pragma once

// How the tests look at processes, this one and its children, on any POSIX system: through
// /proc where there is one (Linux, where it shows the most), else through what every system
// has: /dev/fd for this process's descriptors, ps for another process's state, and the
// thread's own pthread_getname_np for its name. Test code only.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrel::test {

inline bool have_proc() {
  struct stat info;
  return ::stat("/proc/self/stat", &info) == 0;
}

// The descriptors this process has open (not counting the one that lists them).
inline std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir(have_proc() ? "/proc/self/fd" : "/dev/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

// The one-letter state of `pid` as /proc or ps shows it ('Z' for a zombie, 'R', 'S', ...), or
// 0 once it is gone.
inline char process_state(pid_t pid) {
  if (have_proc()) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
  }
  // ps is itself a child for a moment; pclose reaps it, and only it.
  const std::string command = "/bin/ps -o stat= -p " + std::to_string(pid) + " 2>/dev/null";
  FILE* ps = ::popen(command.c_str(), "r");
  if (ps == nullptr) throw std::runtime_error("popen ps failed");
  char state = 0;
  for (int c; (c = std::fgetc(ps)) != EOF;) {
    if (state == 0 && c != ' ' && c != '\n') state = static_cast<char>(c);
  }
  ::pclose(ps);
  return state;
}

// Dead: gone, or a zombie that nobody has reaped yet (orphans go to whoever reaps them).
inline bool process_dead(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// Waits, without reaping, until `pid` has exited; false if it still runs after `limit`.
// waitid(WNOWAIT) would say so at once, but on macOS it can hang on a zombie.
inline bool wait_until_exited(pid_t pid,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_dead(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The name the system gives the calling thread.
inline std::string this_thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// A close-on-exec pipe, non-blocking when asked; throws when the system has no descriptor
// left. pipe() and then fcntl, as not every system has pipe2.
inline void open_pipe(int fds[2], bool nonblocking) {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
}

}  // namespace ostrel::test
