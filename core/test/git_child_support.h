#pragma once

// GitChild built by the test itself: /bin/sh -c SCRIPT with piped stdout and stderr, handed
// to GitChild with or without its exit event. Without one, GitChild takes the path of systems
// and kernels that lack the event (Linux before 5.3), whatever the test runs on.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "git/child.h"
#include "platform/files.h"
#include "platform/process.h"
#include "process_support.h"

extern char** environ;

namespace ostrel::test {

enum class ExitEventUse { with_event, without_event };

inline const char* name_of(ExitEventUse use) {
  return use == ExitEventUse::with_event ? "WithExitEvent" : "WithoutExitEvent";
}

inline void PrintTo(ExitEventUse use, std::ostream* os) {
  *os << name_of(use);
}

// Starts `script`; `out_dir` is exported to it as $OUT. Fails the test and gives pid -1's
// child (nothing to wait for) if the start fails.
inline GitChild start_shell(const std::string& script, const std::string& out_dir,
                            ExitEventUse use) {
  auto out = platform::make_pipe();
  auto err = platform::make_pipe();
  if (!out || !err) {
    ADD_FAILURE() << "pipe failed";
    return GitChild(-1, UniqueFd(), UniqueFd(), UniqueFd());
  }
  UniqueFd out_read = std::move(out.value().read_end), out_write = std::move(out.value().write_end);
  UniqueFd err_read = std::move(err.value().read_end), err_write = std::move(err.value().write_end);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  const std::string out_env = "OUT=" + out_dir;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(out_env.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << error;
    return GitChild(-1, UniqueFd(), UniqueFd(), UniqueFd());
  }
  UniqueFd exit_event;
  if (use == ExitEventUse::with_event) {
    auto opened = platform::open_exit_event(pid);
    if (opened) exit_event = std::move(opened).value();
  }
  return GitChild(pid, std::move(exit_event), std::move(out_read), std::move(err_read));
}

inline std::vector<pid_t> read_pids(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Waits until `file` lists at least `count` pids.
inline std::vector<pid_t> wait_for_pids(const std::string& file, std::size_t count) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000; ++i) {
    std::vector<pid_t> pids = read_pids(file);
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << file << " did not list " << count << " pids";
  return read_pids(file);
}

// Waits a little for every pid to be dead; gives those still alive.
inline std::vector<pid_t> still_alive(const std::vector<pid_t>& pids) {
  using namespace std::chrono_literals;
  std::vector<pid_t> alive;
  for (int i = 0; i < 200; ++i) {
    alive.clear();
    for (pid_t pid : pids) {
      if (!process_dead(pid)) alive.push_back(pid);
    }
    if (alive.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  return alive;
}

}  // namespace ostrel::test
