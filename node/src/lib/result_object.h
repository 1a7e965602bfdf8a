#pragma once

// The record that settles a call's promise, formed on a GitRuntime worker, and the
// JavaScript object built from it on the JavaScript thread.

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/read_worktree.h"
#include "napi_call.h"
#include "status/worktree_state.h"

namespace ostrel {

// A WorktreeError as JavaScript sees it: the kind by its name.
struct WorktreeErrorView {
  std::string kind;
  std::string message;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
};

// Exactly one half is present when the read path forms it.
struct WorktreeStateResult {
  std::optional<WorktreeState> state;
  std::optional<WorktreeErrorView> error;
};

// Any thread. Moves the outcome's texts over; throws nothing but allocation failure.
WorktreeStateResult form_worktree_state_result(WorktreeOutcome outcome);

// JavaScript thread. `{ state }` or `{ error }`, keys in a fixed order and absent values left
// out; or the BindingError of the first failing call. The record is released either way.
napi::Outcome<napi_value> build_worktree_state_result(napi_env env, WorktreeStateResult record);

}  // namespace ostrel
