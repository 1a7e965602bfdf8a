#include "later_turn.h"

#include <utility>

#include "environment_data.h"
#include "intrinsics.h"

namespace ostrel {
namespace {

constexpr const char* kFailure = "Failed to continue building the result";

}  // namespace

napi::Outcome<napi::Done> LaterTurns::prepare(napi_env env) {
  auto callback = napi::call(napi_create_function, kFailure, env, "", std::size_t{0}, run_front,
                             nullptr);
  if (!callback) return std::move(callback).error();
  auto reference = napi::call(napi_create_reference, kFailure, env, callback.value(), 1u);
  if (!reference) return std::move(reference).error();
  callback_ = reference.value();
  return napi::Done{};
}

void LaterTurns::release(napi_env env) noexcept {
  while (!queued_.empty()) {
    const LaterTurn turn = queued_.front().turn;
    queued_.pop_front();
    turn.drop(env, turn.data);
  }
  if (callback_ != nullptr) napi_delete_reference(env, callback_);
  callback_ = nullptr;
}

// The entry goes in first, so that its immediate, whenever it runs, finds it.
napi::Outcome<napi::Done> LaterTurns::push(napi_env env, Queued queued) {
  auto intrinsics = get_intrinsics(env);
  if (!intrinsics) return std::move(intrinsics).error();
  if (callback_ == nullptr) return BindingError{napi_generic_failure, kFailure};
  auto callback = napi::call(napi_get_reference_value, kFailure, env, callback_);
  if (!callback) return std::move(callback).error();
  auto global = napi::call(napi_get_global, kFailure, env);
  if (!global) return std::move(global).error();
  queued_.push_back(queued);
  napi_value argument = callback.value();
  auto scheduled = napi::call(napi_call_function, kFailure, env, global.value(),
                              intrinsics.value().set_immediate, std::size_t{1}, &argument);
  if (!scheduled) {
    queued_.pop_back();
    return std::move(scheduled).error();
  }
  return napi::Done{};
}

napi_value LaterTurns::run_front(napi_env env, napi_callback_info) {
  auto data = environment_data(env);
  if (!data || data.value()->later_turns.queued_.empty()) return nullptr;
  LaterTurns& turns = data.value()->later_turns;
  Queued queued = turns.queued_.front();
  turns.queued_.pop_front();
  // Another round costs nothing but an immediate; when it cannot be had, the work runs now
  // rather than never.
  if (--queued.rounds_left > 0) {
    try {
      if (turns.push(env, queued)) return nullptr;
    } catch (...) {
    }
  }
  queued.turn.run(env, queued.turn.data);
  return nullptr;
}

napi::Outcome<napi::Done> queue_later_turn(napi_env env, CalledFrom from, LaterTurn turn) {
  auto data = environment_data(env);
  if (!data) return std::move(data).error();
  return data.value()->later_turns.push(
      env, LaterTurns::Queued{turn, from == CalledFrom::io_callback ? 2 : 1});
}

}  // namespace ostrel
