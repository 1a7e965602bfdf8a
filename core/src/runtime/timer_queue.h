#pragma once

// TimerQueue: deadlines keyed by small integer ids, earliest first, with removal by id.
// Timers with equal deadlines come out in the order they were inserted.
// Not thread-safe: the runtime guards it with its own lock. Never throws except
// std::bad_alloc from insert.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/deadline.h"

namespace ostrel::runtime::detail {

class TimerQueue {
 public:
  // `id` must not be queued already.
  void insert(std::uint32_t id, Deadline at);

  // True if `id` was queued (it no longer is).
  bool remove(std::uint32_t id) noexcept;

  std::optional<Deadline> earliest() const noexcept;

  // Takes out the earliest timer if it is due at `now`; returns its id.
  std::optional<std::uint32_t> pop_due(Deadline now) noexcept;

 private:
  struct Entry {
    Deadline at;
    std::uint64_t sequence;
    std::uint32_t id;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  static bool before(const Entry& a, const Entry& b) noexcept;
  void place(std::size_t index, Entry entry) noexcept;
  void sift_up(std::size_t index) noexcept;
  void sift_down(std::size_t index) noexcept;
  void erase_at(std::size_t index) noexcept;

  std::vector<Entry> heap_;
  std::vector<std::size_t> position_;  // by id: index in heap_, or npos
  std::uint64_t next_sequence_ = 0;
};

}  // namespace ostrel::runtime::detail
