#pragma once

// What the module keeps in each environment (the main thread and every worker that loads
// it), as the environment's instance data: the built-in functions it calls and the recent
// results whose strings a later read can take again.

#include <node_api.h>

#include "intrinsics.h"
#include "napi_call.h"
#include "recent_results.h"

namespace ostrel {

struct EnvironmentData {
  IntrinsicReferences intrinsics{};
  RecentResults recent;
};

// JavaScript thread, at registration. Kept until the environment is torn down.
napi::Outcome<napi::Done> keep_environment_data(napi_env env);

// JavaScript thread. The data kept for `env`.
napi::Outcome<EnvironmentData*> environment_data(napi_env env);

}  // namespace ostrel
