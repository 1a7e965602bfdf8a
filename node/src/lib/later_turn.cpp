#include "later_turn.h"

#include <array>
#include <memory>

#include "intrinsics.h"

namespace ostrel {
namespace {

constexpr const char* kFailure = "Failed to continue building the result";

// Held by the external value that travels with the immediate. Its finaliser drops the work
// that never ran: the environment went first.
struct QueuedTurn {
  LaterTurn turn;
  int rounds_left;
  bool ran = false;
};

napi_value run_turn(napi_env env, napi_callback_info info);

napi::Outcome<napi::Done> schedule(napi_env env, napi_value token) {
  auto intrinsics = get_intrinsics(env);
  if (!intrinsics) return std::move(intrinsics).error();
  auto callback = napi::call(napi_create_function, kFailure, env, "", std::size_t{0}, run_turn,
                             nullptr);
  if (!callback) return std::move(callback).error();
  auto global = napi::call(napi_get_global, kFailure, env);
  if (!global) return std::move(global).error();
  const std::array arguments = {callback.value(), token};
  auto queued = napi::call(napi_call_function, kFailure, env, global.value(),
                           intrinsics.value().set_immediate, arguments.size(), arguments.data());
  if (!queued) return std::move(queued).error();
  return napi::Done{};
}

napi_value run_turn(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value token = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &count, &token, nullptr, nullptr) != napi_ok ||
      napi_get_value_external(env, token, &data) != napi_ok) {
    return nullptr;
  }
  auto& queued = *static_cast<QueuedTurn*>(data);
  if (queued.ran) return nullptr;
  // Another round costs nothing but an immediate; when it cannot be had, the work runs now
  // rather than never.
  try {
    if (--queued.rounds_left > 0 && schedule(env, token)) return nullptr;
  } catch (...) {
  }
  queued.ran = true;
  queued.turn.run(env, queued.turn.data);
  return nullptr;
}

void finalize_turn(napi_env env, void* data, void*) {
  std::unique_ptr<QueuedTurn> queued(static_cast<QueuedTurn*>(data));
  if (!queued->ran) queued->turn.drop(env, queued->turn.data);
}

}  // namespace

napi::Outcome<napi::Done> queue_later_turn(napi_env env, CalledFrom from, LaterTurn turn) {
  auto queued = std::make_unique<QueuedTurn>(
      QueuedTurn{turn, from == CalledFrom::io_callback ? 2 : 1});
  QueuedTurn* held = queued.get();
  auto token = napi::call(napi_create_external, kFailure, env, held, finalize_turn, nullptr);
  if (!token) return std::move(token).error();
  queued.release();  // the external's finaliser owns it now
  auto scheduled = schedule(env, token.value());
  // Unscheduled, the external is collected without having run: its finaliser must not drop
  // what is still the caller's.
  if (!scheduled) held->ran = true;
  return scheduled;
}

}  // namespace ostrel
