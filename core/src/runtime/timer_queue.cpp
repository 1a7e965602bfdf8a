/*
 * Keeps deadlines in a binary min-heap, beside a table that maps each id to its heap index, so a
 * timer can be removed from the middle without a search. Whatever moves an entry must update both.
 * Insertion appends and sifts up; removal by id and popping a due timer share erase_at(), which
 * fills the hole with the last entry.
 */
#include "runtime/timer_queue.h"

#include <utility>

namespace ostrel::runtime::detail {

bool TimerQueue::before(const Entry& a, const Entry& b) noexcept {
  if (a.at != b.at) return a.at < b.at;
  // Insertion order breaks ties, because a heap alone does not keep equal deadlines in order.
  return a.sequence < b.sequence;
}

void TimerQueue::place(std::size_t index, Entry entry) noexcept {
  position_[entry.id] = index;
  heap_[index] = entry;
}

void TimerQueue::sift_up(std::size_t index) noexcept {
  Entry entry = heap_[index];
  while (index > 0) {
    std::size_t parent = (index - 1) / 2;
    if (!before(entry, heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, entry);
}

void TimerQueue::sift_down(std::size_t index) noexcept {
  Entry entry = heap_[index];
  const std::size_t count = heap_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= count) break;
    if (child + 1 < count && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], entry)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, entry);
}

void TimerQueue::insert(std::uint32_t id, Deadline at) {
  if (position_.size() <= id) position_.resize(id + 1, npos);
  heap_.push_back(Entry{at, next_sequence_++, id});
  position_[id] = heap_.size() - 1;
  sift_up(heap_.size() - 1);
}

void TimerQueue::erase_at(std::size_t index) noexcept {
  // Cleared before the pop, while the entry can still be read.
  position_[heap_[index].id] = npos;
  Entry last = heap_.back();
  heap_.pop_back();
  if (index == heap_.size()) return;
  place(index, last);
  // The moved entry may belong above or below its new place.
  if (index > 0 && before(last, heap_[(index - 1) / 2])) {
    // With deadlines 1, 10, 2, 11, 12, 3, 4, removing index 3 puts 4 under parent 10, so it rises
    // to index 1.
    sift_up(index);
  } else {
    sift_down(index);
  }
}

bool TimerQueue::remove(std::uint32_t id) noexcept {
  if (id >= position_.size() || position_[id] == npos) return false;
  erase_at(position_[id]);
  return true;
}

std::optional<Deadline> TimerQueue::earliest() const noexcept {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().at;
}

std::optional<std::uint32_t> TimerQueue::pop_due(Deadline now) noexcept {
  if (heap_.empty() || heap_.front().at > now) return std::nullopt;
  std::uint32_t id = heap_.front().id;
  erase_at(0);
  return id;
}

}  // namespace ostrel::runtime::detail
