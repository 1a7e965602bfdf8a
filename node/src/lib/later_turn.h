#pragma once

// Runs a piece of work in a later turn of the event loop, so that a long job on the
// JavaScript thread (a large result) leaves the loop a turn between two of its parts, with its
// timers and I/O. The turn comes from a thread-safe function of its own, which libuv delivers
// in the poll phase of the next iteration: never from libuv's thread pool, which the host's
// file system, DNS and zlib work may keep busy for as long as they like.

#include <node_api.h>

#include <deque>

#include "napi_call.h"

namespace ostrel {

// `run` does the work with its `data`; `drop` lets go of `data` instead when the environment
// is torn down before the turn comes. Both run on the JavaScript thread, inside a handle scope,
// and throw nothing.
struct LaterTurn {
  void (*run)(napi_env env, void* data);
  void (*drop)(napi_env env, void* data);
  void* data;
};

// The turns an environment has queued. Part of the environment's data; JavaScript thread only.
class LaterTurns {
 public:
  LaterTurns() = default;
  LaterTurns(const LaterTurns&) = delete;
  LaterTurns& operator=(const LaterTurns&) = delete;

  // Queues `turn`. Once queued, exactly one of `run` and `drop` is called, and `data` is
  // theirs; on failure neither is, and `data` stays the caller's. Throws nothing but
  // allocation failure.
  napi::Outcome<napi::Done> queue(napi_env env, LaterTurn turn);

  // At the environment's teardown: drops every turn still queued.
  void release(napi_env env) noexcept;

 private:
  static void run_front(napi_env env, napi_value, void*, void*);

  // One entry per delivery on its way: each delivery runs the front.
  std::deque<LaterTurn> queued_;
};

// JavaScript thread. Queues `turn` with the environment's LaterTurns.
napi::Outcome<napi::Done> queue_later_turn(napi_env env, LaterTurn turn);

}  // namespace ostrel
