#pragma once

// Fixtures for the git invocation tests: temporary folders, fake gits written as tiny
// shell scripts, and synchronous helpers that drive a started child to its end.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "process_support.h"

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

// A fake git that writes the environment it was started with to stdout, one NUL-terminated
// pair each. A shell's own variables would drop names such as "7" and add PWD: where /proc
// shows the shell's first environment it is read there (Linux); elsewhere the fake is a Perl
// script, whose %ENV holds every pair but those with an empty name.
inline void write_environment_git(const std::string& folder) {
  if (have_proc()) return write_fake_git(folder, "/bin/cat /proc/$$/environ");
  write_file(folder + "/git",
             "#!/usr/bin/perl\nprint map { \"$_=$ENV{$_}\\0\" } keys %ENV;\n", 0755);
}

// A fake git that reports how it was started, in four lines of its own (so no shell between
// changes what it sees): "descriptors: 0 1 2" (from /dev/fd), "stdin is /dev/null: yes",
// then "blocked: " and "ignored: " with the numbers of such signals, if any. SIGFPE is left
// out: Perl ignores it itself as it starts.
inline void write_start_reporting_git(const std::string& folder) {
  write_file(folder + "/git", R"(#!/usr/bin/perl
use POSIX ();
use Config;
opendir(my $dir, '/dev/fd') or die "no /dev/fd";
my $own = fileno($dir);
my @fds = sort { $a <=> $b } grep { /^\d+$/ && $_ != $own } readdir($dir);
closedir($dir);
my @null = stat('/dev/null');
my @in = stat(STDIN);
my $mask = POSIX::SigSet->new;
POSIX::sigprocmask(POSIX::SIG_BLOCK(), POSIX::SigSet->new, $mask);
my (%names, %blocked, %ignored);
@names{split ' ', $Config{sig_num}} = split ' ', $Config{sig_name};
for my $number (grep { $_ > 0 && $names{$_} ne 'FPE' } keys %names) {
  $blocked{$number} = 1 if $mask->ismember($number);
  my $handler = $SIG{$names{$number}};
  $ignored{$number} = 1 if defined $handler && $handler eq 'IGNORE';
}
my $list = sub { join ' ', sort { $a <=> $b } keys %{$_[0]} };
print "descriptors: @fds\n";
print "stdin is /dev/null: ", ($in[0] == $null[0] && $in[1] == $null[1] ? 'yes' : 'no'), "\n";
print "blocked: ", $list->(\%blocked), "\nignored: ", $list->(\%ignored), "\n";
)", 0755);
}

// A directory opened as a base for relative lookups, as the module pins the current one:
// O_PATH where the system has it (Linux), else O_SEARCH, else read access.
inline UniqueFd open_directory(const std::string& path) {
#if defined(O_PATH)
  constexpr int kAccess = O_PATH;
#elif defined(O_SEARCH)
  constexpr int kAccess = O_SEARCH;
#else
  constexpr int kAccess = O_RDONLY;
#endif
  return UniqueFd(::open(path.c_str(), kAccess | O_DIRECTORY | O_CLOEXEC));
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
  EXPECT_TRUE(wait_until_exited(child.pid()));
  auto reaped = child.try_reap();
  EXPECT_TRUE(reaped.ok() && reaped.value() == ReapState::reaped);
  result.wait_status = child.wait_status();
  return result;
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
