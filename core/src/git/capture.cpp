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

// Without an exit event nothing reports git's exit, so it is polled: first after
// 1 ms, then at doubling intervals up to 50 ms. Each end of stream starts the series again,
// since git's exit usually follows it at once; once both streams have ended it starts at
// 0.1 ms, as the exit is then a matter of microseconds (where the poller's clock is that fine;
// elsewhere it rounds up to 1 ms). So the exit is seen at most 50 ms late, and a git that runs
// long costs 20 wake-ups a second.
constexpr auto kFirstExitPoll = std::chrono::milliseconds(1);
constexpr auto kFirstExitPollAfterOutput = std::chrono::microseconds(100);
constexpr auto kLongestExitPoll = std::chrono::milliseconds(50);

class ExitPoll {
 public:
  runtime::Deadline next(runtime::Deadline limit) {
    const runtime::Deadline at = runtime::Clock::now() + interval_;
    interval_ = std::min<runtime::Clock::duration>(2 * interval_, kLongestExitPoll);
    return std::min(at, limit);
  }
  void restart(runtime::Clock::duration first = kFirstExitPoll) { interval_ = first; }

 private:
  runtime::Clock::duration interval_ = kFirstExitPoll;
};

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
    auto wait = runtime::wait_readable(std::span<const int>(&fd, 1), deadline);
    if (co_await wait == runtime::Wake::failed) {
      co_return CaptureFailure::wait_failed(wait.error().value());
    }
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
  ExitPoll exit_poll;
  // Where the exit event can come a moment before git can be reaped (macOS), a look that
  // finds nothing new after a wait on the event waits on the timer once instead: the event
  // would be ready again at once.
  bool waited_on_event = false;
  // Which activity is looked at first turns with every look, so that no failure always
  // hides the others.
  std::size_t first = 0;
  while (true) {
    const std::size_t sizes_before = stdout_buffer.size() + stderr_buffer.size();
    const std::array<bool, 2> ended_before = ended;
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
        if (drained.value() == Drained::end_of_stream) {
          ended[activity] = true;
          exit_poll.restart(ended[0] && ended[1] ? kFirstExitPollAfterOutput : kFirstExitPoll);
        }
      }
    }
    first = (first + 1) % 3;
    if (ended[0] && ended[1] && child.reaped()) co_return child.wait_status();
    // Only now the deadline: whatever finished or failed at this look has counted.
    if (runtime::Clock::now() >= deadline) co_return CaptureFailure::timed_out();
    const bool progressed = stdout_buffer.size() + stderr_buffer.size() != sizes_before ||
                            ended != ended_before || child.reaped();

    std::array<int, 3> waiting;
    std::size_t count = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!ended[i]) waiting[count++] = fds[i];
    }
    runtime::Deadline wake_at = deadline;
    if (!child.reaped()) {
      if (child.exit_event() >= 0 && (progressed || !waited_on_event)) {
        waiting[count++] = child.exit_event();  // readable once git has exited
        waited_on_event = true;
      } else {
        wake_at = exit_poll.next(deadline);
        waited_on_event = false;
      }
    }
    auto wait = runtime::wait_readable(std::span<const int>(waiting.data(), count), wake_at);
    if (co_await wait == runtime::Wake::failed) {
      co_return CaptureFailure::wait_failed(wait.error().value());
    }
  }
}

runtime::Task<void> stop_child(GitChild& child, int stderr_fd, std::string& stderr_buffer,
                               std::size_t limit) {
  child.kill();
  ExitPoll exit_poll;
  bool event_usable = child.exit_event() >= 0;
  bool after_event = false;  // the last wait ended on the exit event
  while (!child.reaped()) {
    auto reaped = child.try_reap();
    if (!reaped.ok() || reaped.value() == ReapState::reaped) break;
    // After an event that came before git could be reaped, the timer once, rather than spin.
    if (!event_usable || after_event) {
      after_event = false;
      co_await runtime::sleep_until(exit_poll.next(runtime::Deadline::max()));
      continue;
    }
    const int exit_event = child.exit_event();
    // The timer bounds the wait too, so that an exit the event never reports is still reaped.
    const runtime::Wake wake = co_await runtime::wait_readable(
        std::span<const int>(&exit_event, 1), exit_poll.next(runtime::Deadline::max()));
    // Where the event cannot be watched, fall back to the timer rather than spin.
    if (wake == runtime::Wake::failed) event_usable = false;
    after_event = wake == runtime::Wake::ready;
  }
  // What git wrote to stderr just before the end usually says why it hung.
  co_await read_limited(stderr_fd, stderr_buffer, "stderr", limit,
                        runtime::Clock::now() + kStderrDrainTime);
}

}  // namespace ostrel
