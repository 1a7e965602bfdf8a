// How a runtime's workers are scheduled: in short slices under the batch policy by default,
// as their starter when asked for no slice, and never with a change of a policy other than the
// default one, or of the nice value, that the host gave the thread that started them.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// A filter of system calls stands in for a kernel that refuses a slice.
#if __has_include(<linux/seccomp.h>) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#define OSTREL_TEST_SYSCALL_FILTER 1
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "capability_support.h"
#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;

// The policy of a worker that gives way; only kernels with custom slices, all of which have
// the batch policy, get there.
#ifdef SCHED_BATCH
constexpr int kGivingWayPolicy = SCHED_BATCH;
#else
constexpr int kGivingWayPolicy = SCHED_OTHER;
#endif

// How the kernel runs the calling thread, from its own scheduler statistics.
struct SchedulingSeen {
  std::int64_t slice_ns = -1;  // se.slice
  int policy = -1;
  int nice = 0;

  friend bool operator==(const SchedulingSeen&, const SchedulingSeen&) = default;
};

void PrintTo(const SchedulingSeen& seen, std::ostream* os) {
  *os << "slice " << seen.slice_ns << " ns, policy " << seen.policy << ", nice " << seen.nice;
}

SchedulingSeen this_thread_scheduling() {
  SchedulingSeen seen;
  std::ifstream sched("/proc/thread-self/sched");
  std::string line;
  while (std::getline(sched, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_first_of(" \t"));
    if (key == "se.slice") seen.slice_ns = std::stoll(line.substr(colon + 1));
    if (key == "policy") seen.policy = std::stoi(line.substr(colon + 1));
  }
  // Linux takes the calling thread for 0, where POSIX would mean the whole process.
  seen.nice = ::getpriority(PRIO_PROCESS, 0);
  return seen;
}

Task<SchedulingSeen> worker_scheduling() {
  co_return this_thread_scheduling();
}

struct SliceCase {
  const char* name;
  std::chrono::nanoseconds slice;  // asked of the runtime
  int starter_policy;              // of the thread that starts the runtime
  int starter_nice;
  bool giving_way;  // short slice and batch policy; else the workers run as the starter does
};

class WorkerSlices : public test::RuntimeTest, public ::testing::WithParamInterface<SliceCase> {};
using WorkerSlicesOfChildren = test::RuntimeTest;

TEST_P(WorkerSlices, WorkersRunAsAsked) {
  OSTREL_NEEDS_CUSTOM_SLICES;
  const SliceCase& c = GetParam();
  // Workers inherit their starter's scheduling: start them from a thread of its own, so that
  // this test's changes stay with that thread.
  SchedulingSeen starter;
  std::unique_ptr<Runtime> runtime;
  std::string failure;
  std::thread([&] {
    sched_param param{};
    if (::pthread_setschedparam(::pthread_self(), c.starter_policy, &param) != 0) {
      failure = "could not set the starter's policy";
      return;
    }
    if (::setpriority(PRIO_PROCESS, 0, c.starter_nice) != 0) {
      failure = errno == EACCES || errno == EPERM ? "privilege" : "could not set the nice value";
      return;
    }
    starter = this_thread_scheduling();
    auto created = Runtime::create(RuntimeSettings{2, "ostrel-test", c.slice});
    if (!created) {
      failure = created.error().message();
      return;
    }
    runtime = std::move(created).value();
    if (std::error_code error = runtime->start()) failure = error.message();
  }).join();
  if (failure == "privilege") GTEST_SKIP() << "needs the privilege to lower a nice value";
  ASSERT_EQ(failure, "");
  ASSERT_EQ(starter.nice, c.starter_nice);

  SchedulingSeen expected = starter;
  if (c.giving_way) {
    expected.slice_ns = std::chrono::nanoseconds(c.slice).count();
    expected.policy = kGivingWayPolicy;
  }
  // Both workers: each asks for itself.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(test::run(*runtime, worker_scheduling()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerSlices,
    ::testing::Values(
        SliceCase{"DefaultIsShort", platform::kShortThreadSlice, SCHED_OTHER, 0, true},
        SliceCase{"OtherLengthAsAsked", 1ms, SCHED_OTHER, 0, true},
        SliceCase{"NiceValueKept", platform::kShortThreadSlice, SCHED_OTHER, 5, true},
        SliceCase{"ZeroKeepsTheStartersSlice", 0ns, SCHED_OTHER, 0, false},
#ifdef SCHED_BATCH
        SliceCase{"BatchPolicyLeftAlone", platform::kShortThreadSlice, SCHED_BATCH, 0, false},
#endif
#ifdef SCHED_IDLE
        SliceCase{"IdlePolicyLeftAlone", platform::kShortThreadSlice, SCHED_IDLE, 0, false},
#endif
        SliceCase{"LongestNiceValueKept", platform::kShortThreadSlice, SCHED_OTHER, 19, true},
        // A host that raised its priority keeps what its gits inherit.
        SliceCase{"NegativeNiceLeftAlone", platform::kShortThreadSlice, SCHED_OTHER, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The se.slice of the calling process, read with system calls only (it runs after a fork in a
// process with threads); -1 when unknown.
long long forked_slice() {
  static char text[8192];
  const int fd = ::open("/proc/self/sched", O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return -1;
  text[size] = '\0';
  const char* line = std::strstr(text, "se.slice");
  const char* colon = line != nullptr ? std::strchr(line, ':') : nullptr;
  return colon != nullptr ? std::strtoll(colon + 1, nullptr, 10) : -1;
}

// Forks a child that exits with 0 if its slice is `expected`, 1 if not, 2 if unknown; gives
// that status, or -1.
Task<int> child_has_slice(long long expected) {
  const pid_t child = ::fork();
  if (child == 0) {
    const long long slice = forked_slice();
    ::_exit(slice < 0 ? 2 : slice == expected ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) co_return -1;
  co_return WEXITSTATUS(status);
}

TEST_F(WorkerSlicesOfChildren, ProcessesAWorkerStartsGetTheSystemsSlice) {
  OSTREL_NEEDS_CUSTOM_SLICES;
  const SchedulingSeen starter = this_thread_scheduling();
  ASSERT_NE(starter.slice_ns, std::chrono::nanoseconds(platform::kShortThreadSlice).count());
  auto runtime = test::started_runtime();
  ASSERT_EQ(test::run(*runtime, worker_scheduling()).slice_ns,
            std::chrono::nanoseconds(platform::kShortThreadSlice).count());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(test::run(*runtime, child_has_slice(starter.slice_ns)), 0);
}

#ifdef OSTREL_TEST_SYSCALL_FILTER

// Makes sched_setattr fail with `error` in the calling thread and the threads it starts.
bool refuse_slices(int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setattr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xFFFF)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

enum Verdict : int { kAsBefore = 10, kChanged = 11, kNoFilter = 12, kNoRuntime = 13 };

// In a child process, as the refusal is remembered for the whole process: two runtimes, one
// after the other, under a kernel that refuses the slice.
int start_while_refused(int error) {
  // A filter that stopped matching would test nothing (nullptr: EINVAL from a real kernel).
  if (!refuse_slices(error) || ::syscall(SYS_sched_setattr, 0, nullptr, 0) != -1 ||
      errno != error) {
    return kNoFilter;
  }
  const SchedulingSeen before = this_thread_scheduling();
  for (int round = 0; round < 2; ++round) {
    auto created = Runtime::create(RuntimeSettings{2, "ostrel-test"});
    if (!created) return kNoRuntime;
    std::unique_ptr<Runtime> runtime = std::move(created).value();
    if (runtime->start()) return kNoRuntime;
    for (int i = 0; i < 10; ++i) {
      if (!(test::run(*runtime, worker_scheduling()) == before)) return kChanged;
    }
  }
  return kAsBefore;
}

struct Refusal {
  const char* name;
  int error;  // what the kernel answers sched_setattr
};

class RefusedSlices : public test::RuntimeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSlices, WorkersRunAsTheirStarterAndTheRuntimeStarts) {
  OSTREL_NEEDS_CUSTOM_SLICES;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(start_while_refused(GetParam().error));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAsBefore);
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedSlices,
                         ::testing::Values(Refusal{"EINVAL", EINVAL}, Refusal{"E2BIG", E2BIG},
                                           Refusal{"ENOSYS", ENOSYS}, Refusal{"EPERM", EPERM}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif  // OSTREL_TEST_SYSCALL_FILTER

}  // namespace
}  // namespace ostrel::runtime
