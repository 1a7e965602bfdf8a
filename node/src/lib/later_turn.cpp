#include "later_turn.h"

#include <cstddef>
#include <utility>

#include "environment_data.h"

namespace ostrel {
namespace {

constexpr const char* kFailure = "Failed to continue building the result";

}  // namespace

// A thread-safe function used once: its one item comes through in a later iteration of the
// loop, and it keeps the loop alive until then. One per turn, because a function's items
// queued while it delivers are delivered in the same turn.
napi::Outcome<napi::Done> LaterTurns::queue(napi_env env, LaterTurn turn) {
  auto name = napi::call(napi_create_string_latin1, kFailure, env, "ostrel-git-result",
                         std::size_t{17});
  if (!name) return std::move(name).error();
  auto channel = napi::call(napi_create_threadsafe_function, kFailure, env, nullptr, nullptr,
                            name.value(), std::size_t{0}, std::size_t{1}, nullptr, nullptr,
                            nullptr, run_front);
  if (!channel) return std::move(channel).error();
  queued_.push_back(turn);
  auto called = napi::call(napi_call_threadsafe_function, kFailure, channel.value(), nullptr,
                           napi_tsfn_nonblocking);
  if (!called) queued_.pop_back();
  napi_release_threadsafe_function(channel.value(), napi_tsfn_release);
  return called;
}

void LaterTurns::release(napi_env env) noexcept {
  while (!queued_.empty()) {
    const LaterTurn turn = queued_.front();
    queued_.pop_front();
    turn.drop(env, turn.data);
  }
}

// Without an environment the function is being torn down with it; what was queued is then
// dropped with the environment's data.
void LaterTurns::run_front(napi_env env, napi_value, void*, void*) {
  if (env == nullptr) return;
  auto data = environment_data(env);
  if (!data || data.value()->later_turns.queued_.empty()) return;
  std::deque<LaterTurn>& queued = data.value()->later_turns.queued_;
  const LaterTurn turn = queued.front();
  queued.pop_front();
  turn.run(env, turn.data);
}

napi::Outcome<napi::Done> queue_later_turn(napi_env env, LaterTurn turn) {
  auto data = environment_data(env);
  if (!data) return std::move(data).error();
  return data.value()->later_turns.queue(env, turn);
}

}  // namespace ostrel
