// read_worktree against the floor (floor/floor.h), in one run, without Node.js.
//
//   read_bench ROUNDS SMALL_DIR LARGE_DIR MANY_DIR...
//
// 1. For SMALL_DIR and LARGE_DIR: the floor and read_worktree, interleaved round by round;
//    medians in ms.
// 2. 64 reads at once against MANY_DIR... through read_worktree, against the same gits run
//    8 at a time by the floor on 8 threads; total times in ms, and the most gits alive at once
//    during the reads.
// Prints one JSON object on stdout. Every git gets this process's environment.

#include <dirent.h>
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

#include "floor/floor.h"
#include "lib/read_worktree.h"
#include "runtime/runtime.h"

namespace {

using std::chrono::steady_clock;

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Takes a copy, as sorting reorders it. `values` must not be empty. An even count yields the upper
// of the two middle values: of 4 sorted values, the one at index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A failure is printed and returned, not thrown, so the timing loops carry on and the failed
// call's time still counts.
bool bare_git_status(const std::string& directory) {
  std::string out, err;
  const std::string failed = floor_bench::floor_git_status(directory.c_str(), out, err);
  if (!failed.empty()) std::fprintf(stderr, "floor: %s\n", failed.c_str());
  return failed.empty();
}

// Copies the environment into the options, so that git under read_worktree starts from the same
// variables that the floor passes through `environ`. Each entry is split at its first equals sign:
// "A=b=c" becomes "A" and "b=c".
ostrel::WorktreeReadOptions host_environment() {
  ostrel::WorktreeReadOptions options;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // An entry without an equals sign has no name and value to pass on.
    if (equals == nullptr) continue;
    options.env.emplace_back(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                             std::string(equals + 1));
  }
  return options;
}

// A coroutine can outlive the call that created it, so the directory, options and promise are
// taken by value and live in its frame. References to the caller's variables could dangle after
// the first suspension.
ostrel::runtime::Task<void> read_into(std::string directory, ostrel::WorktreeReadOptions options,
                                      std::shared_ptr<std::promise<bool>> done) {
  ostrel::WorktreeOutcome outcome = co_await ostrel::read_worktree(std::move(directory), options);
  if (!outcome.ok()) std::fprintf(stderr, "read failed: %s\n", outcome.error().message.c_str());
  // Fulfilled for failed reads too; otherwise the thread waiting on the future would never wake
  // with a result.
  done->set_value(outcome.ok());
}

std::future<bool> start_read(ostrel::runtime::Runtime& runtime, const std::string& directory,
                             const ostrel::WorktreeReadOptions& options) {
  auto done = std::make_shared<std::promise<bool>>();
  // The future has to be taken before `done` is moved into the task on the next line.
  std::future<bool> result = done->get_future();
  runtime.spawn(read_into(directory, options, std::move(done)));
  return result;
}

// Children of this process whose command is git, from /proc.
int live_gits() {
  // Takes one pass over /proc. A process that exits between the directory listing and the read of
  // its stat file fails the extraction and is not counted.
  int count = 0;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    // Only entries whose names start with a digit are processes; the rest of /proc is passed over.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, comm, state, ppid;
    // The first four fields of stat are the pid, the command in parentheses, the state and the
    // parent's pid. The state is read only to reach the parent, which excludes gits started by
    // other programs.
    if (stat >> pid >> comm >> state >> ppid && comm == "(git)" && ppid == self) ++count;
  }
  closedir(proc);
  return count;
}

// Returns one `"name": {...}` member without surrounding braces; main joins the members into an
// object. `rounds` must be at least 1, since median needs a value.
std::string compare_single(ostrel::runtime::Runtime& runtime, const char* name,
                           const std::string& directory, int rounds,
                           const ostrel::WorktreeReadOptions& options) {
  // One untimed call of each kind first, so that the cost of cold caches does not fall on the
  // first measured round.
  bare_git_status(directory);
  start_read(runtime, directory, options).get();
  std::vector<double> bare, ours;
  for (int round = 0; round < rounds; ++round) {
    // Alternating the two within a round spreads slow drift in the machine's load over both series
    // instead of charging it to one.
    auto start = steady_clock::now();
    bare_git_status(directory);
    bare.push_back(seconds_since(start));
    start = steady_clock::now();
    // Waits for the result, so just one read is in flight and the time covers the handover to the
    // runtime and back.
    start_read(runtime, directory, options).get();
    ours.push_back(seconds_since(start));
  }
  char json[256];
  std::snprintf(json, sizeof json, "\"%s\": {\"rounds\": %d, \"floor\": %.4f, \"read\": %.4f}",
                name, rounds, median(bare) * 1e3, median(ours) * 1e3);
  return json;
}

double bare_eight_at_a_time(const std::vector<std::string>& directories) {
  // The shared index of the next directory. fetch_add returns the old value, so each directory
  // goes to exactly one thread; a thread stops once its index reaches the list's size. With 64
  // directories the indices 0 to 63 do work and each of the 8 threads then draws one more and
  // ends.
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
  // While this thread runs, it alone touches `most_alive`; the caller's thread reads it only after
  // the join. It samples about once a millisecond, so a shorter peak can go unseen and the figure
  // is a lower bound.
  std::thread sampler([&] {
    while (reading) {
      most_alive = std::max(most_alive, live_gits());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = steady_clock::now();
  // All reads are started before the first is waited for; waiting inside the loop would run them
  // one at a time.
  std::vector<std::future<bool>> reads;
  for (const std::string& directory : directories) {
    reads.push_back(start_read(runtime, directory, options));
  }
  for (auto& read : reads) read.get();
  // Taken before the sampler is stopped, so that its last scan and sleep are not part of the
  // result.
  const double elapsed = seconds_since(start);
  reading = false;
  sampler.join();
  return elapsed;
}

std::string compare_many(ostrel::runtime::Runtime& runtime,
                         const std::vector<std::string>& directories, int rounds,
                         const ostrel::WorktreeReadOptions& options) {
  std::vector<double> bare, ours;
  // Carried through all rounds, so it ends as the highest sample of any round.
  int most_alive = 0;
  // A tenth of the rounds, but at least 3: 100 gives 10, while 20 gives 3.
  for (int round = 0; round < std::max(3, rounds / 10); ++round) {
    bare.push_back(bare_eight_at_a_time(directories));
    ours.push_back(read_all_at_once(runtime, directories, options, most_alive));
  }
  char json[256];
  std::snprintf(json, sizeof json,
                "\"many\": {\"reads\": %zu, \"rounds\": %zu, \"floor8\": %.3f, \"read\": %.3f, "
                "\"mostGitsAlive\": %d}",
                directories.size(), bare.size(), median(bare) * 1e3, median(ours) * 1e3,
                most_alive);
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: read_bench ROUNDS SMALL_DIR LARGE_DIR MANY_DIR...\n");
    return 2;
  }
  // atoi gives 0 for text that is not a number, which becomes one round here, so median has at
  // least one value.
  const int rounds = std::max(1, std::atoi(argv[1]));
  // Empty when no MANY_DIR is given (argc is 4); the "many" member is then left out.
  const std::vector<std::string> many(argv + 4, argv + argc);
  auto created = ostrel::runtime::Runtime::create({2, "ostrel-git"});
  if (!created) {
    std::fprintf(stderr, "runtime: %s\n", created.error().message().c_str());
    return 1;
  }
  std::unique_ptr<ostrel::runtime::Runtime> runtime = std::move(created).value();
  if (std::error_code error = runtime->start()) {
    std::fprintf(stderr, "runtime: %s\n", error.message().c_str());
    return 1;
  }
  const ostrel::WorktreeReadOptions options = host_environment();

  std::string json = "{" + compare_single(*runtime, "small", argv[2], rounds, options);
  // The large directory gets a tenth of the rounds, at least 3.
  json += ", " + compare_single(*runtime, "large", argv[3], std::max(3, rounds / 10), options);
  if (!many.empty()) json += ", " + compare_many(*runtime, many, rounds, options);
  // Every read has delivered its result through its future by now.
  runtime->shutdown();
  std::printf("%s}\n", json.c_str());
  return 0;
}
