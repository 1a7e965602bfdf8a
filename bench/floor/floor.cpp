// The floor as a program of its own, for the JavaScript suite: floor_git_status in a loop,
// each call's wall time printed.
//
// Usage: floor ITERATIONS DIRECTORY [PAUSE_MICROSECONDS]
// Sleeps PAUSE_MICROSECONDS (default 1000) before each call, untimed, as the suite does before
// each call of the other approaches, so that every call starts from the same idle state.
// Prints "t NANOSECONDS" per call, then "bytes N" (stdout of the last call) and "rss KIB", the
// peak resident size of this process image.

#include <time.h>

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

}  // namespace

int main(int argc, char** argv) {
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
