#pragma once

#include <node_api.h>

namespace ostrel {

// The native callback of `readWorktreeState(directory, environment)`: converts the
// arguments, submits the read to the GitRuntime and returns a promise at once; failures
// up to that point are thrown. The JavaScript thread never waits for git. Never lets a C++
// exception out.
napi_value read_worktree_state(napi_env env, napi_callback_info info);

}  // namespace ostrel
