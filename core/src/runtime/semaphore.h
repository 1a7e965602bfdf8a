#pragma once

// INTERFACE SKETCH: fixed names and contract; the runtime's owner fills in the rest.
//
// A fair (FIFO) counting semaphore for tasks of a Runtime.
//
// class Semaphore {
//  public:
//   explicit Semaphore(std::size_t permits);
//   class Permit;  // move-only; gives its permit back when destroyed
//
//   // Waits, blocking no thread, for a permit until `deadline`; waiters are served in the
//   // order they asked. On every wake the permit is tried before the deadline is tested,
//   // so a permit that is free when the deadline is found passed is still taken.
//   // Destroying the suspended awaiter (task dropped at shutdown) leaves the queue and
//   // gives back a permit that was granted but not yet taken. Thread-safe.
//   [awaitable -> std::optional<Permit>] acquire_until(runtime::Deadline deadline);
//
//   std::size_t available() const;  // free permits, for tests
// };
