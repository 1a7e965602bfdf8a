#pragma once

// The built-in functions that build large results, taken once per environment when the
// module registers there, so that a program which later replaces `String.prototype.split`
// and the like cannot change what a read resolves with.

#include <node_api.h>

#include "napi_call.h"

namespace ostrel {

struct Intrinsics {
  napi_value split;          // String.prototype.split
  napi_value array_concat;   // Array.prototype.concat
  napi_value apply;          // Function.prototype.apply
  napi_value string_concat;  // String.prototype.concat
};

// JavaScript thread, at registration. Keeps the functions as the environment's instance data
// until the environment is torn down.
napi::Outcome<napi::Done> keep_intrinsics(napi_env env);

// JavaScript thread. The functions kept for `env`; valid in the current handle scope.
napi::Outcome<Intrinsics> get_intrinsics(napi_env env);

}  // namespace ostrel
