#include "read_worktree_state.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "argument_conversion.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "binding_error.h"
#include "environment_data.h"
#include "git_runtime.h"
#include "later_turn.h"
#include "release_aside.h"
#include "lib/read_worktree.h"
#include "napi_call.h"
#include "platform/files.h"
#include "result_object.h"
#include "runtime/task.h"

namespace ostrel {
namespace {

struct Settling;

// One call from promise to settling. Shared by the read task, the completion channel's
// context, the item queued on it and the settling of a result built over several turns, so
// it outlives whichever of those comes last.
struct PendingCall {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function channel = nullptr;

  // Cleared by whichever comes first of delivery (worker) and environment teardown (the
  // JavaScript thread), so an item is queued at most once and never after teardown.
  std::mutex pending_lock;
  bool pending = true;

  // JavaScript thread only.
  std::string directory;  // as the call gave it
  bool hook_registered = false;
  Settling* settling = nullptr;  // while the result is built over several turns
};

// The read's outcome, or the fault that ended the read task instead.
using CallItem = Result<PackedOutcome, BindingError>;

// What travels through the channel. It holds the call so that completion never needs the
// channel's context, which the host may already have finalised when it drains the queue.
struct Delivery {
  std::shared_ptr<PendingCall> call;
  CallItem item;
};

// A result built over several turns: between two parts it is owned by the queued turn that
// runs the next one. JavaScript thread only.
struct Settling {
  std::shared_ptr<PendingCall> call;
  ResultBuilder builder;
  bool abandoned = false;  // the environment is being torn down
};

// Releases or aborts the channel without a report: these callers have no promise left to
// settle with a failure, and some must not allocate (a message would).
void close_channel(napi_threadsafe_function channel,
                   napi_threadsafe_function_release_mode mode) noexcept {
  napi_release_threadsafe_function(channel, mode);
}

// Worker side. Never throws: without memory for the item nothing is delivered.
void deliver(const std::shared_ptr<PendingCall>& call, CallItem item) noexcept {
  std::unique_ptr<Delivery> delivery;
  try {
    delivery = std::make_unique<Delivery>(Delivery{call, std::move(item)});
  } catch (...) {
    return;
  }
  std::lock_guard lock(call->pending_lock);
  if (!call->pending) return;
  call->pending = false;
  if (napi_call_threadsafe_function(call->channel, delivery.get(), napi_tsfn_blocking) ==
      napi_ok) {
    delivery.release();
  } else {
    // Nothing will come through to release the channel, which would keep the event loop
    // alive for ever.
    close_channel(call->channel, napi_tsfn_release);
  }
}

// The paths are packed here, on the worker, so that the JavaScript thread only makes
// strings from them.
runtime::Task<PackedOutcome> read(std::string directory, EnvironmentMap environment,
                                  UniqueFd base_directory,
                                  std::shared_ptr<const ChunkList> previous) {
  WorktreeReadOptions options;
  options.env = std::move(environment);
  WorktreeOutcome outcome = co_await read_worktree(std::move(directory), std::move(options),
                                                   std::move(base_directory));
  co_return pack_outcome(std::move(outcome), std::move(previous));
}

// The read and its watcher in one: the read is awaited here, and if it ends by throwing
// instead of with an outcome, that fault is delivered in its place. When the runtime shuts
// down first this frame is destroyed with the read's, and nothing is delivered.
runtime::Task<void> read_and_deliver(std::shared_ptr<PendingCall> call, std::string directory,
                                     EnvironmentMap environment, UniqueFd base_directory,
                                     std::shared_ptr<const ChunkList> previous) {
  std::optional<BindingError> fault;
  try {
    PackedOutcome outcome = co_await read(std::move(directory), std::move(environment),
                                          std::move(base_directory), std::move(previous));
    deliver(call, std::move(outcome));
  } catch (...) {
    fault = caught_binding_error("Asynchronous function failed abnormally");
  }
  if (fault) deliver(call, std::move(*fault));
}

void remove_call_hook(napi_env env, PendingCall& call);

// Resolves with the built value or rejects with the failure, then lets go of the call's hook.
void settle(napi_env env, PendingCall& call, napi::Outcome<napi_value> settled) noexcept {
  try {
    if (settled) {
      auto resolved = napi::call(napi_resolve_deferred, "Resolve deferred value failed", env,
                                 call.deferred, settled.value());
      if (!resolved) reject_with_binding_error(env, call.deferred, resolved.error());
    } else {
      reject_with_binding_error(env, call.deferred, settled.error());
    }
  } catch (...) {
    // No memory for the message of a failed resolve.
    reject_with_binding_error(env, call.deferred, BindingError{napi_generic_failure, {}});
  }
  remove_call_hook(env, call);
}

void run_next_part(napi_env env, void* data);
void drop_next_part(napi_env env, void* data);

napi::Outcome<napi::Done> queue_next_part(napi_env env, Settling& settling) {
  return queue_later_turn(env, LaterTurn{run_next_part, drop_next_part, &settling});
}

// Hands on the outcome of a part: a value settles, a failure rejects, and otherwise the next
// part is queued, owning the settling until it runs.
void proceed(napi_env env, std::unique_ptr<Settling> settling,
             napi::Outcome<std::optional<napi_value>> stepped) noexcept {
  PendingCall& call = *settling->call;
  std::optional<BindingError> failure;
  if (stepped && !stepped.value()) {
    try {
      auto queued = queue_next_part(env, *settling);
      if (queued) {
        call.settling = settling.release();
        return;
      }
      failure = std::move(queued).error();
    } catch (...) {
      failure = caught_binding_error("Building the result failed abnormally");
    }
  }
  call.settling = nullptr;
  settling->builder.release(env);
  if (failure) {
    settle(env, call, std::move(*failure));
  } else if (!stepped) {
    settle(env, call, std::move(stepped).error());
  } else {
    settle(env, call, *stepped.value());
  }
  // The texts of a wide result, and of the one before it, are megabytes to free.
  if (settling->builder.held_bytes() >= kReleaseAsideBytes) release_aside(std::move(settling));
}

// A later part, on the JavaScript thread. Once the environment's teardown has begun nothing
// settles; the settling only lets go of what it holds.
void run_next_part(napi_env env, void* data) {
  std::unique_ptr<Settling> settling(static_cast<Settling*>(data));
  if (settling->abandoned) {
    settling->builder.release(env);
    return;
  }
  settling->call->settling = nullptr;
  napi::Outcome<std::optional<napi_value>> stepped = std::optional<napi_value>();
  try {
    stepped = settling->builder.step(env);
  } catch (...) {
    stepped = caught_binding_error("Building the result failed abnormally");
  }
  proceed(env, std::move(settling), std::move(stepped));
}

// The environment is torn down with a part still queued; the promise never settles.
void drop_next_part(napi_env env, void* data) {
  std::unique_ptr<Settling> settling(static_cast<Settling*>(data));
  if (!settling->abandoned) {
    settling->call->settling = nullptr;
    remove_call_hook(env, *settling->call);
  }
  settling->builder.release(env);
}

// Completion routine, on the JavaScript thread of the calling environment: the first part of
// the result, then the channel is released.
void complete_call(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  std::shared_ptr<PendingCall> call = delivery->call;
  if (env == nullptr) {
    // The channel is being torn down with the environment; nobody is left to settle for.
    close_channel(call->channel, napi_tsfn_release);
    return;
  }
  std::unique_ptr<Settling> settling;
  napi::Outcome<std::optional<napi_value>> stepped = std::optional<napi_value>();
  try {
    if (delivery->item) {
      // Settling cannot move (the builder holds references), so it is made in place.
      settling.reset(
          new Settling{call, ResultBuilder(std::move(delivery->item).value(), call->directory)});
      stepped = settling->builder.step(env);
    } else {
      stepped = std::move(delivery->item).error();
    }
  } catch (...) {
    stepped = caught_binding_error("Building the result failed abnormally");
  }
  delivery.reset();
  try {
    auto release = napi::call(napi_release_threadsafe_function,
                              "Failed to release threadsafe function", call->channel,
                              napi_tsfn_release);
    if (!release) stepped = std::move(release).error();
  } catch (...) {
    stepped = caught_binding_error("Building the result failed abnormally");
  }
  if (settling) return proceed(env, std::move(settling), std::move(stepped));
  settle(env, *call, std::move(stepped).error());
}

// The calling environment is torn down while the call is pending: the read goes on, its
// item is dropped at delivery and the promise never settles. A result being built over
// several turns stops where it is; its queued part then lets go of it.
void abandon_call(void* argument) {
  auto& call = *static_cast<PendingCall*>(argument);
  call.hook_registered = false;
  if (call.settling != nullptr) {
    call.settling->abandoned = true;
    call.settling = nullptr;
  }
  std::lock_guard lock(call.pending_lock);
  if (!call.pending) return;  // delivered: completion, or the queue's teardown, releases it
  call.pending = false;
  close_channel(call.channel, napi_tsfn_abort);
}

void remove_call_hook(napi_env env, PendingCall& call) {
  if (!call.hook_registered) return;
  call.hook_registered = false;
  napi_remove_env_cleanup_hook(env, abandon_call, &call);
}

void finalize_channel(napi_env env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<PendingCall>> context(
      static_cast<std::shared_ptr<PendingCall>*>(data));
  PendingCall& call = **context;
  // A call whose item never came through lets go of its hook here; a settling one does when
  // it settles.
  if (env != nullptr && call.settling == nullptr) remove_call_hook(env, call);
}

bool is_relative(const std::string& directory) {
  return directory.empty() || directory.front() != '/';
}

napi::Outcome<napi_value> start_read(napi_env env, napi_callback_info info) {
  auto arguments = napi::get_cb_info<2>(env, info, "Failed to initialize napi function call.");
  if (!arguments) return std::move(arguments).error();
  auto directory = text_from_value(env, arguments.value()[0]);
  if (!directory) return std::move(directory).error();
  auto environment = environment_from_value(env, arguments.value()[1]);
  if (!environment) return std::move(environment).error();

  // A relative directory is taken from the current directory of the call, not of git's
  // start, which another thread's chdir may have moved by then. Without a descriptor (none
  // left, or the directory is gone) the start takes the process's current directory, as
  // it would anyway.
  UniqueFd base_directory;
  if (is_relative(directory.value())) {
    base_directory = platform::open_current_directory();
  }

  auto data = environment_data(env);
  if (!data) return std::move(data).error();
  std::shared_ptr<const ChunkList> previous = data.value()->recent.chunks_for(directory.value());

  // Made before the channel so that running out of memory cannot strand an open channel.
  auto call = std::make_shared<PendingCall>();
  call->directory = directory.value();
  auto context = std::make_unique<std::shared_ptr<PendingCall>>(call);
  runtime::Task<void> task =
      read_and_deliver(call, std::move(directory).value(), std::move(environment).value(),
                       std::move(base_directory), std::move(previous));

  auto promise = napi::create_promise(env, "Failed to create promise");
  if (!promise) return std::move(promise).error();
  call->deferred = promise.value().deferred;

  auto resource_name = napi::call(napi_create_string_utf8, "Failed to create async resource name",
                                  env, "napi_resolve_deferred", std::size_t{21});
  if (!resource_name) return std::move(resource_name).error();
  auto channel = napi::call(napi_create_threadsafe_function, "Failed to create threadsafe function",
                            env, nullptr, nullptr, resource_name.value(), std::size_t{0},
                            std::size_t{1}, context.get(), finalize_channel, context.get(),
                            complete_call);
  if (!channel) return std::move(channel).error();
  context.release();  // the channel's finaliser owns it now
  call->channel = channel.value();

  auto hook = napi::call(napi_add_env_cleanup_hook, "Failed to add cleanup hook of the call", env,
                         abandon_call, call.get());
  if (!hook) {
    call->pending = false;
    close_channel(call->channel, napi_tsfn_release);
    return std::move(hook).error();
  }
  call->hook_registered = true;

  // From here on the promise is returned, and a failure rejects it: the channel is open and
  // only a delivery closes it.
  try {
    if (!spawn_on_git_runtime(std::move(task))) {
      deliver(call, BindingError{napi_generic_failure, "Ostrel Git runtime is not running"});
    }
  } catch (...) {
    deliver(call, caught_binding_error("Submitting the read failed abnormally"));
  }
  return promise.value().promise;
}

}  // namespace

napi_value read_worktree_state(napi_env env, napi_callback_info info) {
  try {
    auto promise = start_read(env, info);
    if (promise) return promise.value();
    throw_binding_error(env, promise.error());
  } catch (...) {
    throw_binding_error(env, caught_binding_error("Reading the arguments failed abnormally"));
  }
  return nullptr;
}

}  // namespace ostrel
