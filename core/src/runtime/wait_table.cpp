/*
 * Tracks each wait in a reusable slot that moves from arming to pending to ended, and back to free
 * on close(). Reports and expired timers both go through report(), where the state decides whether
 * a handle comes back to be resumed. A pending wait gives its handle out once, since that same
 * step marks it ended.
 */
#include "runtime/wait_table.h"

namespace ostrel::runtime::detail {

namespace {

WaitTable::Token make_token(std::uint32_t index, std::uint32_t generation) noexcept {
  // Index 3 in generation 2 gives 0x200000003; generations skip 0, so no token is 0.
  return (static_cast<WaitTable::Token>(generation) << 32) | index;
}

}  // namespace

WaitTable::Token WaitTable::open(std::coroutine_handle<> handle, std::optional<Deadline> deadline) {
  if (free_.empty()) {
    // Make the free list's room now, so that close() never allocates.
    if (free_.capacity() < slots_.size() + 1) free_.reserve(2 * (slots_.size() + 1));
    slots_.emplace_back();
    free_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
  }
  std::uint32_t index = free_.back();
  // The index leaves the free list only after this insert, so if it throws the slot is still free.
  if (deadline) timers_.insert(index, *deadline);
  free_.pop_back();
  Slot& slot = slots_[index];
  slot.handle = handle;
  slot.state = State::arming;
  slot.reported = false;
  slot.wake = Wake::deadline;
  return make_token(index, slot.generation);
}

WaitTable::Slot* WaitTable::find(Token token) noexcept {
  auto index = static_cast<std::uint32_t>(token);
  if (index >= slots_.size()) return nullptr;
  Slot& slot = slots_[index];
  if (slot.generation != static_cast<std::uint32_t>(token >> 32)) return nullptr;
  return &slot;
}

std::coroutine_handle<> WaitTable::report(std::uint32_t index, Wake wake) noexcept {
  Slot& slot = slots_[index];
  switch (slot.state) {
    case State::arming:
      // The first report wins; later ones during arming are dropped.
      if (!slot.reported) {
        slot.reported = true;
        slot.wake = wake;
      }
      return {};
    case State::pending:
      slot.reported = true;
      slot.wake = wake;
      slot.state = State::ended;
      timers_.remove(index);
      return slot.handle;
    case State::ended:
    case State::free:
      return {};
  }
  return {};
}

std::coroutine_handle<> WaitTable::deliver(Token token, Wake wake) noexcept {
  if (find(token) == nullptr) return {};
  return report(static_cast<std::uint32_t>(token), wake);
}

bool WaitTable::finish_arming(Token token) noexcept {
  Slot* slot = find(token);
  if (slot == nullptr || slot->state != State::arming) return false;
  if (slot->reported) {
    // The slot stays occupied until close(), which still has to read the wake.
    slot->state = State::ended;
    timers_.remove(static_cast<std::uint32_t>(token));
    return false;
  }
  slot->state = State::pending;
  return true;
}

Wake WaitTable::close(Token token) noexcept {
  Slot* slot = find(token);
  if (slot == nullptr) return Wake::deadline;
  auto index = static_cast<std::uint32_t>(token);
  timers_.remove(index);
  Wake wake = slot->reported ? slot->wake : Wake::deadline;
  slot->handle = {};
  slot->state = State::free;
  // Makes outstanding tokens stale, so a second close() finds nothing and cannot free the slot
  // twice.
  if (++slot->generation == 0) slot->generation = 1;
  free_.push_back(index);
  return wake;
}

bool WaitTable::expire_one(Deadline now, std::coroutine_handle<>& resume) noexcept {
  std::optional<std::uint32_t> index = timers_.pop_due(now);
  if (!index) return false;
  // A queued timer always belongs to its slot's current wait: close() removes it.
  resume = report(*index, Wake::deadline);
  // True even if `resume` is null, as for a wait still arming, so a null handle does not mean that
  // no timers are left.
  return true;
}

}  // namespace ostrel::runtime::detail
