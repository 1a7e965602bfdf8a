#include "read_worktree_state.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "argument_conversion.h"
#include "binding_error.h"
#include "git_runtime.h"
#include "lib/read_worktree.h"
#include "napi_call.h"
#include "result_object.h"
#include "runtime/task.h"

namespace ostrel {
namespace {

// One call from promise to settling. Shared by the read task, the completion channel's
// context and the item queued on it, so it outlives whichever of delivery, completion,
// environment teardown, channel finalisation and runtime shutdown comes last.
struct PendingCall {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function channel = nullptr;

  // Cleared by whichever comes first of delivery (worker) and environment teardown (the
  // JavaScript thread), so an item is queued at most once and never after teardown.
  std::mutex pending_lock;
  bool pending = true;

  // JavaScript thread only.
  bool hook_registered = false;
  bool hook_ran = false;
};

using CallOutcome = std::variant<WorktreeStateResult, BindingError>;

// What travels through the channel. It holds the call so that completion never needs the
// channel's context, which the host may already have finalised when it drains the queue.
struct Delivery {
  std::shared_ptr<PendingCall> call;
  CallOutcome outcome;
};

// Worker side. Never throws: without memory for the item nothing is delivered.
void deliver(const std::shared_ptr<PendingCall>& call, CallOutcome outcome) noexcept {
  std::unique_ptr<Delivery> delivery;
  try {
    delivery = std::make_unique<Delivery>(Delivery{call, std::move(outcome)});
  } catch (...) {
    return;
  }
  std::lock_guard lock(call->pending_lock);
  if (!call->pending) return;
  call->pending = false;
  if (napi::call_threadsafe_function(call->channel, delivery.get(), "")) {
    delivery.release();
  } else {
    // Nothing will come through to release the channel, which would keep the event loop
    // alive for ever.
    napi_release_threadsafe_function(call->channel, napi_tsfn_release);
  }
}

runtime::Task<WorktreeStateResult> read(std::string directory, EnvironmentMap environment) {
  WorktreeReadOptions options;
  options.env = std::move(environment);
  WorktreeOutcome outcome = co_await read_worktree(std::move(directory), std::move(options));
  co_return form_worktree_state_result(std::move(outcome));
}

// The read and its watcher in one: the read is awaited here, and if it ends by throwing
// instead of with an outcome, that fault is delivered in its place. When the runtime shuts
// down first this frame is destroyed with the read's, and nothing is delivered.
runtime::Task<void> read_and_deliver(std::shared_ptr<PendingCall> call, std::string directory,
                                     EnvironmentMap environment) {
  std::optional<BindingError> fault;
  try {
    WorktreeStateResult record = co_await read(std::move(directory), std::move(environment));
    deliver(call, std::move(record));
  } catch (...) {
    fault = caught_binding_error("Asynchronous function failed abnormally");
  }
  if (fault) deliver(call, std::move(*fault));
}

// The JavaScript value that settles the promise, or the failure that rejects it.
std::variant<napi_value, BindingError> settled_value(napi_env env, CallOutcome outcome) {
  if (auto* error = std::get_if<BindingError>(&outcome)) return std::move(*error);
  auto built = build_worktree_state_result(env, std::get<WorktreeStateResult>(std::move(outcome)));
  if (!built) return std::move(built).error();
  return built.value();
}

// Completion routine, on the JavaScript thread of the calling environment.
void complete_call(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  PendingCall& call = *delivery->call;
  if (env == nullptr) {
    // The channel is being torn down with the environment; nobody is left to settle for.
    napi_release_threadsafe_function(call.channel, napi_tsfn_release);
    return;
  }
  bool released = false;
  try {
    std::variant<napi_value, BindingError> settled =
        settled_value(env, std::move(delivery->outcome));
    released = true;
    auto release = napi::release_threadsafe_function(call.channel, napi_tsfn_release,
                                                     "Failed to release threadsafe function");
    if (!release) settled = std::move(release).error();
    if (auto* value = std::get_if<napi_value>(&settled)) {
      auto resolved =
          napi::resolve_deferred(env, call.deferred, *value, "Resolve deferred value failed");
      if (resolved) return;
      settled = std::move(resolved).error();
    }
    reject_with_binding_error(env, call.deferred, std::get<BindingError>(settled));
  } catch (...) {
    // Only allocation throws here, and never after the deferred has been settled.
    if (!released) napi_release_threadsafe_function(call.channel, napi_tsfn_release);
    reject_with_binding_error(env, call.deferred,
                              caught_binding_error("Building the result failed abnormally"));
  }
}

// The calling environment is torn down while the call is pending: the read goes on, its
// record is dropped at delivery and the promise never settles.
void abandon_call(void* argument) {
  auto& call = *static_cast<PendingCall*>(argument);
  call.hook_ran = true;
  std::lock_guard lock(call.pending_lock);
  if (!call.pending) return;  // delivered: completion, or the queue's teardown, releases it
  call.pending = false;
  napi_release_threadsafe_function(call.channel, napi_tsfn_abort);
}

void finalize_channel(napi_env env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<PendingCall>> context(
      static_cast<std::shared_ptr<PendingCall>*>(data));
  PendingCall& call = **context;
  if (env != nullptr && call.hook_registered && !call.hook_ran) {
    napi_remove_env_cleanup_hook(env, abandon_call, &call);
  }
}

napi::Outcome<napi_value> start_read(napi_env env, napi_callback_info info) {
  auto arguments = napi::get_cb_info<2>(env, info, "Failed to initialize napi function call.");
  if (!arguments) return std::move(arguments).error();
  auto directory = text_from_value(env, arguments.value()[0]);
  if (!directory) return std::move(directory).error();
  auto environment = environment_from_value(env, arguments.value()[1]);
  if (!environment) return std::move(environment).error();

  // Made before the channel so that running out of memory cannot strand an open channel.
  auto call = std::make_shared<PendingCall>();
  auto context = std::make_unique<std::shared_ptr<PendingCall>>(call);
  runtime::Task<void> task =
      read_and_deliver(call, std::move(directory).value(), std::move(environment).value());

  auto promise = napi::create_promise(env, "Failed to create promise");
  if (!promise) return std::move(promise).error();
  call->deferred = promise.value().deferred;

  auto resource_name = napi::create_string_utf8(env, "napi_resolve_deferred",
                                                "Failed to create async resource name");
  if (!resource_name) return std::move(resource_name).error();
  auto channel =
      napi::create_threadsafe_function(env, resource_name.value(), finalize_channel, context.get(),
                                       complete_call, "Failed to create threadsafe function");
  if (!channel) return std::move(channel).error();
  context.release();  // the channel's finaliser owns it now
  call->channel = channel.value();

  auto hook = napi::add_env_cleanup_hook(env, abandon_call, call.get(),
                                         "Failed to add cleanup hook of the call");
  if (!hook) {
    call->pending = false;
    napi_release_threadsafe_function(call->channel, napi_tsfn_release);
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
