// read_worktree against the bare git process, in one run.
//
//   read_bench ROUNDS SMALL_DIR LARGE_DIR MANY_DIR...
//
// 1. For SMALL_DIR and LARGE_DIR: the same git command started by a plain posix_spawn loop
//    (the floor) and by read_worktree, interleaved round by round; medians and their ratio.
// 2. 64 reads at once against MANY_DIR... through read_worktree, against the same gits run
//    8 at a time by a plain spawner on 8 threads; total times, their ratio, and the most gits
//    alive at once during the reads.
// Every git gets this process's environment.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/read_worktree.h"
#include "runtime/runtime.h"

extern char** environ;

namespace {

using std::chrono::steady_clock;

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor: spawn git, read both pipes to the end, reap it. Nothing else.
bool bare_git_status(const std::string& directory) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const char* argv[] = {
      "git", "status", "--porcelain=v2", "--branch", "--untracked-files=all", "--no-ahead-behind",
      "-z",  nullptr};
  pid_t pid;
  const int spawned =
      posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    char chunk[8192];
    int open_streams = 2;
    while (open_streams > 0 && poll(fds, 2, -1) > 0) {
      for (pollfd& fd : fds) {
        if (fd.fd < 0 || fd.revents == 0) continue;
        if (read(fd.fd, chunk, sizeof chunk) <= 0) {
          fd.fd = -1;
          --open_streams;
        }
      }
    }
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  close(err[0]);
  return spawned == 0;
}

ostrel::WorktreeReadOptions host_environment() {
  ostrel::WorktreeReadOptions options;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    options.env.emplace_back(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                             std::string(equals + 1));
  }
  return options;
}

ostrel::runtime::Task<void> read_into(std::string directory, ostrel::WorktreeReadOptions options,
                                      std::shared_ptr<std::promise<bool>> done) {
  ostrel::WorktreeOutcome outcome = co_await ostrel::read_worktree(std::move(directory), options);
  if (!outcome.ok()) std::fprintf(stderr, "read failed: %s\n", outcome.error().message.c_str());
  done->set_value(outcome.ok());
}

std::future<bool> start_read(ostrel::runtime::Runtime& runtime, const std::string& directory,
                             const ostrel::WorktreeReadOptions& options) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  runtime.spawn(read_into(directory, options, std::move(done)));
  return result;
}

// Children of this process whose command is git, from /proc.
int live_gits() {
  int count = 0;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && comm == "(git)" && ppid == self) ++count;
  }
  closedir(proc);
  return count;
}

void compare_single(ostrel::runtime::Runtime& runtime, const char* name,
                    const std::string& directory, int rounds,
                    const ostrel::WorktreeReadOptions& options) {
  bare_git_status(directory);
  start_read(runtime, directory, options).get();
  std::vector<double> bare, ours;
  for (int round = 0; round < rounds; ++round) {
    auto start = steady_clock::now();
    bare_git_status(directory);
    bare.push_back(seconds_since(start));
    start = steady_clock::now();
    start_read(runtime, directory, options).get();
    ours.push_back(seconds_since(start));
  }
  const double floor = median(bare), read = median(ours);
  std::printf("%-6s bare git %8.3f ms   read_worktree %8.3f ms   ratio %.3f (goal <= 1.03)\n", name,
              floor * 1e3, read * 1e3, read / floor);
}

double bare_eight_at_a_time(const std::vector<std::string>& directories) {
  std::atomic<std::size_t> next{0};
  const auto start = steady_clock::now();
  std::vector<std::thread> spawners;
  for (int i = 0; i < 8; ++i) {
    spawners.emplace_back([&] {
      for (std::size_t j; (j = next.fetch_add(1)) < directories.size();) {
        bare_git_status(directories[j]);
      }
    });
  }
  for (std::thread& spawner : spawners) spawner.join();
  return seconds_since(start);
}

double read_all_at_once(ostrel::runtime::Runtime& runtime,
                        const std::vector<std::string>& directories,
                        const ostrel::WorktreeReadOptions& options, int& most_alive) {
  std::atomic<bool> reading{true};
  std::thread sampler([&] {
    while (reading) {
      most_alive = std::max(most_alive, live_gits());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = steady_clock::now();
  std::vector<std::future<bool>> reads;
  for (const std::string& directory : directories) {
    reads.push_back(start_read(runtime, directory, options));
  }
  for (auto& read : reads) read.get();
  const double elapsed = seconds_since(start);
  reading = false;
  sampler.join();
  return elapsed;
}

void compare_many(ostrel::runtime::Runtime& runtime, const std::vector<std::string>& directories,
                  int rounds, const ostrel::WorktreeReadOptions& options) {
  std::vector<double> bare, ours;
  int most_alive = 0;
  for (int round = 0; round < std::max(3, rounds / 10); ++round) {
    bare.push_back(bare_eight_at_a_time(directories));
    ours.push_back(read_all_at_once(runtime, directories, options, most_alive));
  }
  const double floor = median(bare), read = median(ours);
  std::printf(
      "%zu at once: bare 8 at a time %8.2f ms   read_worktree %8.2f ms   ratio %.3f "
      "(goal <= 1.15)   most gits alive %d\n",
      directories.size(), floor * 1e3, read * 1e3, read / floor, most_alive);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: read_bench ROUNDS SMALL_DIR LARGE_DIR MANY_DIR...\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::vector<std::string> many(argv + 4, argv + argc);
  auto created = ostrel::runtime::Runtime::create({2, "ostrel-git"});
  if (!created) {
    std::fprintf(stderr, "runtime: %s\n", created.error().message().c_str());
    return 1;
  }
  std::unique_ptr<ostrel::runtime::Runtime> runtime = std::move(created).value();
  runtime->start();
  const ostrel::WorktreeReadOptions options = host_environment();

  compare_single(*runtime, "small", argv[2], rounds, options);
  compare_single(*runtime, "large", argv[3], std::max(3, rounds / 10), options);
  if (!many.empty()) compare_many(*runtime, many, rounds, options);
  runtime->shutdown();
  return 0;
}
