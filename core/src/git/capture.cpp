#include "git/capture.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

namespace ostrel {
namespace {

constexpr auto kStderrDrainTime = std::chrono::milliseconds(100);

enum class Drained { for_now, end_of_stream };

// Reads `fd` until it would block: the part of read_limited that needs no waiting.
// Bytes are appended before the limit is judged, so a stopped read loses none of them.
Result<Drained, CaptureFailure> read_available(int fd, std::string& buffer, std::string_view stream,
                                               std::size_t limit) {
  std::array<char, kCaptureChunkBytes> chunk;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::for_now;
      return CaptureFailure::read_failed(stream, errno);
    }
    if (n == 0) return Drained::end_of_stream;
    const auto got = static_cast<std::size_t>(n);
    const std::size_t remaining = buffer.size() >= limit ? 0 : limit - buffer.size();
    buffer.append(chunk.data(), std::min(got, remaining));
    if (remaining < got) return CaptureFailure::limit_exceeded(stream);
  }
}

}  // namespace

runtime::Task<std::optional<CaptureFailure>> read_limited(
    int fd, std::string& buffer, std::string_view stream, std::size_t limit,
    std::optional<runtime::Deadline> deadline) {
  while (true) {
    auto drained = read_available(fd, buffer, stream, limit);
    if (!drained.ok()) co_return drained.error();
    if (drained.value() == Drained::end_of_stream) co_return std::nullopt;
    if (deadline && runtime::Clock::now() >= *deadline) co_return CaptureFailure::timed_out();
    co_await runtime::wait_readable(std::span<const int>(&fd, 1), deadline);
  }
}

runtime::Task<Result<int, CaptureFailure>> capture_git_output(
    GitChild& child, int stdout_fd, int stderr_fd, std::string& stdout_buffer,
    std::string& stderr_buffer, runtime::Deadline deadline, std::size_t limit) {
  constexpr std::size_t kExit = 2;
  const std::array<int, 2> fds = {stdout_fd, stderr_fd};
  const std::array<std::string*, 2> buffers = {&stdout_buffer, &stderr_buffer};
  constexpr std::array<std::string_view, 2> kStreamNames = {"stdout", "stderr"};
  std::array<bool, 2> ended = {false, false};
  // Which activity is looked at first turns with every look, so that no failure always
  // hides the others.
  std::size_t first = 0;
  while (true) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t activity = (first + k) % 3;
      if (activity == kExit) {
        if (child.reaped()) continue;
        auto reaped = child.try_reap();
        if (!reaped.ok()) co_return CaptureFailure::wait_failed(reaped.error());
      } else if (!ended[activity]) {
        auto drained =
            read_available(fds[activity], *buffers[activity], kStreamNames[activity], limit);
        if (!drained.ok()) co_return drained.error();
        ended[activity] = drained.value() == Drained::end_of_stream;
      }
    }
    first = (first + 1) % 3;
    if (ended[0] && ended[1] && child.reaped()) co_return child.wait_status();
    // Only now the deadline: whatever finished or failed at this look has counted.
    if (runtime::Clock::now() >= deadline) co_return CaptureFailure::timed_out();

    std::array<int, 3> waiting;
    std::size_t count = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!ended[i]) waiting[count++] = fds[i];
    }
    if (!child.reaped()) waiting[count++] = child.pidfd();  // readable once git has exited
    co_await runtime::wait_readable(std::span<const int>(waiting.data(), count), deadline);
  }
}

runtime::Task<void> stop_child(GitChild& child, int stderr_fd, std::string& stderr_buffer,
                               std::size_t limit) {
  child.kill();
  while (!child.reaped()) {
    auto reaped = child.try_reap();
    if (!reaped.ok() || reaped.value() == ReapState::reaped) break;
    const int pidfd = child.pidfd();
    co_await runtime::wait_readable(std::span<const int>(&pidfd, 1), std::nullopt);
  }
  // What git wrote to stderr just before the end usually says why it hung.
  co_await read_limited(stderr_fd, stderr_buffer, "stderr", limit,
                        runtime::Clock::now() + kStderrDrainTime);
}

}  // namespace ostrel
