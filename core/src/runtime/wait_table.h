#pragma once

// WaitTable: the suspended waits of one runtime and their deadlines.
//
// Each wait holds a slot; the kernel and the timers know it only by a token (slot index and
// generation). A report that arrives after its wait has ended finds a newer generation and is
// dropped, so a late event or timer can never resume a task twice or touch a finished frame.
// A wait starts out arming: reports that come while the task is still registering its
// descriptors are kept, and finish_arming() then tells the task to run on at once.
// Not thread-safe: the runtime calls it under its own lock. Only open() allocates (and may
// throw std::bad_alloc); everything else never throws.

#include <coroutine>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/deadline.h"
#include "runtime/timer_queue.h"
#include "runtime/wait.h"

namespace ostrel::runtime::detail {

class WaitTable {
 public:
  using Token = std::uint64_t;  // never 0

  // Opens an arming wait that will resume `handle`, with an optional deadline.
  Token open(std::coroutine_handle<> handle, std::optional<Deadline> deadline);

  // Reports `wake` to the wait of `token`. Returns the handle to resume when this report ends
  // a pending wait; null when the wait is arming (kept), already ended, or gone.
  std::coroutine_handle<> deliver(Token token, Wake wake) noexcept;

  // Ends arming. True: the wait is pending and the task stays suspended. False: a report came
  // during arming, the wait has ended and the task runs on now.
  bool finish_arming(Token token) noexcept;

  // Frees the slot and its timer; returns the report that ended the wait (Wake::deadline if
  // none did). Later reports with this token are dropped.
  Wake close(Token token) noexcept;

  // Ends one wait whose deadline is due at `now`. Returns true while due timers remain;
  // `resume` is set to the handle to resume, or null when that wait needs no resumption.
  bool expire_one(Deadline now, std::coroutine_handle<>& resume) noexcept;

  std::optional<Deadline> earliest() const noexcept { return timers_.earliest(); }

 private:
  enum class State : std::uint8_t { free, arming, pending, ended };
  struct Slot {
    std::coroutine_handle<> handle;
    std::uint32_t generation = 1;
    State state = State::free;
    bool reported = false;
    Wake wake = Wake::deadline;
  };

  Slot* find(Token token) noexcept;
  std::coroutine_handle<> report(std::uint32_t index, Wake wake) noexcept;

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  TimerQueue timers_;
};

}  // namespace ostrel::runtime::detail
