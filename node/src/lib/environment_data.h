#pragma once

// What the module keeps in each environment (the main thread and every worker that loads
// it), as the environment's instance data: the built-in functions it calls, the parts of
// results waiting for their turn, and the recent results whose strings a later read can take
// again.

#include <node_api.h>

#include "intrinsics.h"
#include "later_turn.h"
#include "napi_call.h"
#include "recent_results.h"

namespace ostrel {

struct EnvironmentData {
  IntrinsicReferences intrinsics{};
  LaterTurns later_turns;
  RecentResults recent;
};

// JavaScript thread, at registration. Kept until the environment is torn down.
napi::Outcome<napi::Done> keep_environment_data(napi_env env);

// JavaScript thread. The data kept for `env`.
napi::Outcome<EnvironmentData*> environment_data(napi_env env);

}  // namespace ostrel
