#pragma once

// The built-in functions that build large results, taken once per environment when the
// module registers there, so that a program which later replaces `String.prototype.split`
// and the like cannot change what a read resolves with.

#include <node_api.h>

#include <array>
#include <cstddef>

#include "napi_call.h"

namespace ostrel {

struct Intrinsics {
  napi_value split;          // String.prototype.split
  napi_value array_concat;   // Array.prototype.concat
  napi_value apply;          // Function.prototype.apply
  napi_value string_concat;  // String.prototype.concat
  napi_value weak_map_set;   // WeakMap.prototype.set
  napi_value weak_map;       // a WeakMap of the module's own
};

inline constexpr std::size_t kIntrinsicCount = 6;
using IntrinsicReferences = std::array<napi_ref, kIntrinsicCount>;

// JavaScript thread, at registration. Fills `references` (null ones first) with strong
// references, in the order of Intrinsics' members; on failure the ones made so far stay for
// the caller to delete.
napi::Outcome<napi::Done> keep_intrinsics(napi_env env, IntrinsicReferences& references);

// JavaScript thread. The functions kept for `env`; valid in the current handle scope.
napi::Outcome<Intrinsics> get_intrinsics(napi_env env);

}  // namespace ostrel
