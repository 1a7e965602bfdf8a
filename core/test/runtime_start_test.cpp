// A runtime starts all its workers or fails: never fewer than asked. Tried with
// RLIMIT_NPROC, which counts a user's threads too, in a child process under a user id of its
// own (root is exempt from the limit). Where the limit counts processes alone, there is no
// way to refuse a thread, and the tests skip.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "capability_support.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;

// No account on a test machine uses these ids, so the limit counts only our own threads.
// Each case has its own, since CTest runs cases side by side.
constexpr uid_t kLoneUsers = 61237;

enum Verdict : int {
  kStartedAll = 10,    // start succeeded and both workers ran tasks
  kRefusedClean = 11,  // start failed with EAGAIN, no thread of ours left, the task never ran
  kWrong = 12,
};

// Threads of this process, all of them or only the runtime's workers (a sanitizer may add
// threads of its own).
std::size_t thread_count(bool only_workers = false) {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!only_workers || name == "ostrel-test") ++count;
  }
  closedir(dir);
  return count;
}

Task<void> note_run(std::atomic<int>& runs) {
  ++runs;
  co_return;
}

// In the child: only async-signal-safe calls until the ids are changed, then anything.
int try_start_with_thread_limit(uid_t user, rlim_t room) {
  // From root, setgid and setuid set the real, effective and saved ids alike.
  if (setgid(user) != 0) return kWrong;
  if (setuid(user) != 0) return kWrong;
  // The user's only threads are this process's (one, or more under a sanitizer).
  const std::size_t before = thread_count();
  const rlim_t limit = before + room;
  const rlimit nproc{limit, limit};
  if (setrlimit(RLIMIT_NPROC, &nproc) != 0) return kWrong;
  std::atomic<int> runs = 0;
  auto created = Runtime::create(RuntimeSettings{2, "ostrel-test"});
  if (!created) return kWrong;
  std::unique_ptr<Runtime> runtime = std::move(created).value();
  runtime->spawn(note_run(runs));
  const std::error_code error = runtime->start();
  if (!error) {
    const bool ran = test::eventually([&] { return runs == 1; });
    const std::size_t workers = thread_count(true);
    if (ran && workers == 2) return kStartedAll;
    std::fprintf(stderr, "started: ran %d, %zu workers\n", ran, workers);
    return kWrong;
  }
  std::this_thread::sleep_for(20ms);
  const bool clean = error == std::errc::resource_unavailable_try_again && runs == 0 &&
                     thread_count(true) == 0;
  if (!clean) std::fprintf(stderr, "refused: %s, %zu workers\n", error.message().c_str(),
                           thread_count(true));
  runtime.reset();
  return clean && runs == 0 ? kRefusedClean : kWrong;
}

struct LimitCase {
  const char* name;
  rlim_t room;  // threads the user may start beyond those of the child
  int verdict;
  uid_t user_offset;
};

class RuntimeStart : public testing::TestWithParam<LimitCase> {};

TEST_P(RuntimeStart, AllWorkersOrAnError) {
  OSTREL_NEEDS_THREAD_LIMIT;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user id";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    _exit(try_start_with_thread_limit(kLoneUsers + GetParam().user_offset, GetParam().room));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Limits, RuntimeStart,
                         testing::Values(LimitCase{"NoRoomForAWorker", 0, kRefusedClean, 0},
                                         LimitCase{"RoomForOneOfTwo", 1, kRefusedClean, 1},
                                         LimitCase{"RoomForBoth", 8, kStartedAll, 2}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ostrel::runtime
