/*
 * Looks up built-in functions through the global object, adds a new WeakMap, and holds them all by
 * reference in the environment's data; a later call turns the references back into values. Slot
 * order is what joins the two halves: one fills the slots by index and the other reads them by
 * position. Keeping has to have succeeded first, as a null slot makes the lookup fail.
 */
#include "intrinsics.h"

#include <array>

#include "environment_data.h"

namespace ostrel {
namespace {

constexpr const char* kKeepFailure = "Failed to keep the built-in functions of the environment";
constexpr const char* kGetFailure = "Failed to get the built-in functions of the environment";

// globalThis[constructor].prototype[name]
napi::Outcome<napi_value> prototype_function(napi_env env, napi_value global,
                                             const char* constructor, const char* name) {
  // Plain property reads, so they find whatever the globals hold at this moment; a replacement
  // made before registration is what gets kept.
  auto type = napi::call(napi_get_named_property, kKeepFailure, env, global, constructor);
  if (!type) return std::move(type).error();
  auto prototype = napi::call(napi_get_named_property, kKeepFailure, env, type.value(), "prototype");
  if (!prototype) return std::move(prototype).error();
  return napi::call(napi_get_named_property, kKeepFailure, env, prototype.value(), name);
}

napi::Outcome<napi_value> new_weak_map(napi_env env, napi_value global) {
  auto type = napi::call(napi_get_named_property, kKeepFailure, env, global, "WeakMap");
  if (!type) return std::move(type).error();
  return napi::call(napi_new_instance, kKeepFailure, env, type.value(), std::size_t{0}, nullptr);
}

}  // namespace

napi::Outcome<napi::Done> keep_intrinsics(napi_env env, IntrinsicReferences& references) {
  auto global = napi::call(napi_get_global, kKeepFailure, env);
  if (!global) return std::move(global).error();
  // One pair fewer than there are slots, because the last slot is the WeakMap. The order must
  // match the members of Intrinsics.
  constexpr std::array<std::array<const char*, 2>, kIntrinsicCount - 1> kNames = {{
      {"String", "split"},
      {"Array", "concat"},
      {"Function", "apply"},
      {"String", "concat"},
      {"WeakMap", "set"},
  }};
  for (std::size_t i = 0; i < kIntrinsicCount; ++i) {
    // Indexes 0 to 4 take a named function; index 5 makes the map.
    auto value = i < kNames.size()
                     ? prototype_function(env, global.value(), kNames[i][0], kNames[i][1])
                     : new_weak_map(env, global.value());
    if (!value) return std::move(value).error();
    // A count of 1 makes the reference strong, so the value outlives the current handle scope.
    auto reference = napi::call(napi_create_reference, kKeepFailure, env, value.value(), 1u);
    if (!reference) return std::move(reference).error();
    // Stored at once, so that a failure at index 3, say, leaves 0 to 2 for delete_data to delete
    // and 3 to 5 null.
    references[i] = reference.value();
  }
  return napi::Done{};
}

napi::Outcome<Intrinsics> get_intrinsics(napi_env env) {
  auto data = environment_data(env);
  if (!data) return BindingError{napi_generic_failure, kGetFailure};
  std::array<napi_value, kIntrinsicCount> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    napi_ref reference = data.value()->intrinsics[i];
    if (reference == nullptr) return BindingError{napi_generic_failure, kGetFailure};
    auto value = napi::call(napi_get_reference_value, kGetFailure, env, reference);
    if (!value) return std::move(value).error();
    values[i] = value.value();
  }
  // Positional: a reordered member or name would silently swap functions.
  return Intrinsics{values[0], values[1], values[2], values[3], values[4], values[5]};
}

}  // namespace ostrel
