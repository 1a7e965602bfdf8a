#include "intrinsics.h"

#include <array>
#include <memory>

namespace ostrel {
namespace {

constexpr const char* kKeepFailure = "Failed to keep the built-in functions of the environment";
constexpr const char* kGetFailure = "Failed to get the built-in functions of the environment";

struct KeptIntrinsics {
  std::array<napi_ref, 4> references{};  // in the order of Intrinsics' members
};

void delete_kept(napi_env env, void* data, void*) {
  std::unique_ptr<KeptIntrinsics> kept(static_cast<KeptIntrinsics*>(data));
  for (napi_ref reference : kept->references) {
    if (reference != nullptr) napi_delete_reference(env, reference);
  }
}

// globalThis[constructor].prototype[name]
napi::Outcome<napi_value> prototype_function(napi_env env, napi_value global,
                                             const char* constructor, const char* name) {
  auto type = napi::call(napi_get_named_property, kKeepFailure, env, global, constructor);
  if (!type) return std::move(type).error();
  auto prototype = napi::call(napi_get_named_property, kKeepFailure, env, type.value(), "prototype");
  if (!prototype) return std::move(prototype).error();
  return napi::call(napi_get_named_property, kKeepFailure, env, prototype.value(), name);
}

}  // namespace

napi::Outcome<napi::Done> keep_intrinsics(napi_env env) {
  auto global = napi::call(napi_get_global, kKeepFailure, env);
  if (!global) return std::move(global).error();
  constexpr std::array<std::array<const char*, 2>, 4> kNames = {{
      {"String", "split"},
      {"Array", "concat"},
      {"Function", "apply"},
      {"String", "concat"},
  }};
  auto kept = std::make_unique<KeptIntrinsics>();
  // Set first, so that the finaliser deletes whatever has been made when a later step fails.
  auto set = napi::call(napi_set_instance_data, kKeepFailure, env, kept.get(), delete_kept,
                        nullptr);
  if (!set) return std::move(set).error();
  KeptIntrinsics& references = *kept.release();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto function = prototype_function(env, global.value(), kNames[i][0], kNames[i][1]);
    if (!function) return std::move(function).error();
    auto reference =
        napi::call(napi_create_reference, kKeepFailure, env, function.value(), 1u);
    if (!reference) return std::move(reference).error();
    references.references[i] = reference.value();
  }
  return napi::Done{};
}

napi::Outcome<Intrinsics> get_intrinsics(napi_env env) {
  auto data = napi::call(napi_get_instance_data, kGetFailure, env);
  if (!data) return std::move(data).error();
  if (data.value() == nullptr) return BindingError{napi_generic_failure, kGetFailure};
  const auto& kept = *static_cast<KeptIntrinsics*>(data.value());
  std::array<napi_value, 4> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (kept.references[i] == nullptr) return BindingError{napi_generic_failure, kGetFailure};
    auto value = napi::call(napi_get_reference_value, kGetFailure, env, kept.references[i]);
    if (!value) return std::move(value).error();
    values[i] = value.value();
  }
  return Intrinsics{values[0], values[1], values[2], values[3]};
}

}  // namespace ostrel
