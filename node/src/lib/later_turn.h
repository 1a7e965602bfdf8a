#pragma once

// Runs a piece of work in a later turn of the event loop, so that a long job on the
// JavaScript thread (a large result) leaves the loop a turn between two of its parts. The turn
// comes from the environment's own `setImmediate`, never from libuv's thread pool, which the
// host's file system, DNS and zlib work may keep busy for as long as they like.

#include <node_api.h>

#include <deque>

#include "napi_call.h"

namespace ostrel {

// Where the caller runs: timers run between an I/O callback and an immediate only if the
// immediate waits one more round.
enum class CalledFrom { io_callback, immediate };

// `run` does the work with its `data`; `drop` lets go of `data` instead when the environment
// is torn down before the turn comes. Both run on the JavaScript thread, inside a handle scope,
// and throw nothing.
struct LaterTurn {
  void (*run)(napi_env env, void* data);
  void (*drop)(napi_env env, void* data);
  void* data;
};

// The turns an environment has queued, in the order their immediates run. Part of the
// environment's data; JavaScript thread only.
class LaterTurns {
 public:
  LaterTurns() = default;
  LaterTurns(const LaterTurns&) = delete;
  LaterTurns& operator=(const LaterTurns&) = delete;

  // At registration: makes the function that every immediate calls.
  napi::Outcome<napi::Done> prepare(napi_env env);

  // At the environment's teardown: drops every turn still queued, and the function.
  void release(napi_env env) noexcept;

 private:
  struct Queued {
    LaterTurn turn;
    int rounds_left;
  };

  friend napi::Outcome<napi::Done> queue_later_turn(napi_env, CalledFrom, LaterTurn);
  static napi_value run_front(napi_env env, napi_callback_info info);
  napi::Outcome<napi::Done> push(napi_env env, Queued queued);

  // One entry per immediate queued: each immediate runs the front.
  std::deque<Queued> queued_;
  napi_ref callback_ = nullptr;
};

// JavaScript thread. Queues `turn` to run after the loop's timers and I/O have had a turn.
// Once queued, exactly one of `run` and `drop` is called, and `data` is theirs; on failure
// neither is, and `data` stays the caller's. Throws nothing but allocation failure.
napi::Outcome<napi::Done> queue_later_turn(napi_env env, CalledFrom from, LaterTurn turn);

}  // namespace ostrel
