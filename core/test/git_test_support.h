#pragma once

// Fixtures for the git invocation tests: temporary folders, fake gits written as tiny
// shell scripts, and synchronous helpers that drive a started child to its end.

#include <dirent.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/spawn.h"

namespace ostrel::test {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-git-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Writes an executable /bin/sh script named "git" into `folder`; `body` follows the
// shebang line. Commands inside must use absolute paths: git's PATH holds only the fake.
inline void write_fake_git(const std::string& folder, const std::string& body) {
  write_file(folder + "/git", "#!/bin/sh\n" + body + "\n", 0755);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Finished {
  std::string out;
  std::string err;
  int wait_status = -1;
};

// Reads both pipes to their end and reaps the child, blocking: for tests of the start
// alone, without a runtime.
inline Finished run_to_end(GitChild& child) {
  Finished result;
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  std::string* buffers[] = {&result.out, &result.err};
  UniqueFd* fds[] = {&out, &err};
  while (out.valid() || err.valid()) {
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      polls[count] = {fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (::poll(polls, count, 10000) <= 0) {
      ADD_FAILURE() << "child output did not end";
      return result;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      char chunk[8192];
      const ssize_t n = ::read(polls[k].fd, chunk, sizeof chunk);
      if (n > 0) {
        buffers[which[k]]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[which[k]]->reset();
      }
    }
  }
  // By pid, not pidfd: without pidfds (old kernels) there is none.
  siginfo_t exited{};
  ::waitid(P_PID, static_cast<id_t>(child.pid()), &exited, WEXITED | WNOWAIT);
  auto reaped = child.try_reap();
  EXPECT_TRUE(reaped.ok() && reaped.value() == ReapState::reaped);
  result.wait_status = child.wait_status();
  return result;
}

// The descriptors this process has open.
inline std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

// True when no child of this process is left, reaped or not (tests only: this reaps
// whatever it finds, which library code must never do).
inline bool no_children_left() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace ostrel::test
