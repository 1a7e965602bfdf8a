// The floor as a program of its own, for the JavaScript suite: floor_git_status in a loop,
// each call's wall time printed.
//
// Usage: floor ITERATIONS DIRECTORY [PAUSE_MICROSECONDS]
// Sleeps PAUSE_MICROSECONDS (default 1000) before each call, untimed, as the suite does before
// each call of the other approaches, so that every call starts from the same idle state.
// Prints "t NANOSECONDS" per call, then "bytes N" (stdout of the last call) and "rss KIB", the
// peak resident size of this process image.
//
// Usage: floor serve DIRECTORY [SLICE_NANOSECONDS]
// Git alone, for a row beside the timer wait: for each line on standard input, one git status
// with its standard output on the null device, then "t NANOSECONDS" once it has exited. With a
// slice, this program asks the kernel for it first (git inherits it), as the module's workers
// do. Ends at the end of its input.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "floor.h"

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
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

// The kernel's struct sched_attr, first version; Linux 6.12 takes a time-sharing slice in
// sched_runtime.
struct SchedAttr {
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};

bool set_slice(long slice_ns) {
#ifdef SYS_sched_setattr
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = static_cast<std::uint64_t>(slice_ns);
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
  return slice_ns == 0;
#endif
}

int serve(const char* directory, long slice_ns) {
  if (slice_ns > 0 && !set_slice(slice_ns)) std::fprintf(stderr, "floor: no custom slice here\n");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string out;
  std::string err;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::int64_t start = now_ns();
    const std::string failed = floor_bench::floor_git_status(directory, out, err, true);
    if (!failed.empty()) {
      std::fprintf(stderr, "floor: %s\n", failed.c_str());
      return 1;
    }
    std::printf("t %lld\n", static_cast<long long>(now_ns() - start));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "serve") {
    return serve(argv[2], argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0);
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: floor ITERATIONS DIRECTORY [PAUSE_MICROSECONDS]\n");
    return 2;
  }
  const long iterations = std::strtol(argv[1], nullptr, 10);
  const long pause_us = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1000;
  const timespec pause{pause_us / 1'000'000, (pause_us % 1'000'000) * 1000};
  std::string out;
  std::string err;
  for (long i = 0; i < iterations; ++i) {
    if (pause_us > 0) nanosleep(&pause, nullptr);
    const std::int64_t start = now_ns();
    const std::string failed = floor_bench::floor_git_status(argv[2], out, err);
    if (!failed.empty()) {
      std::fprintf(stderr, "floor: %s\n", failed.c_str());
      return 1;
    }
    std::printf("t %lld\n", static_cast<long long>(now_ns() - start));
  }
  std::printf("bytes %zu\nrss %ld\n", out.size(), peak_rss_kib());
  return 0;
}
