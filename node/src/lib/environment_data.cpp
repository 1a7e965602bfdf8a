/*
 * Ties one EnvironmentData to an environment as its Node-API instance data: registered first,
 * filled next, looked up by later calls and freed by the finaliser.
 */
#include "environment_data.h"

#include <memory>

namespace ostrel {
namespace {

constexpr const char* kKeepFailure = "Failed to keep the data of the environment";
constexpr const char* kGetFailure = "Failed to get the data of the environment";

void delete_data(napi_env env, void* data, void*) {
  // Frees the object on return, after the queued turns have been dropped and the references
  // deleted.
  std::unique_ptr<EnvironmentData> kept(static_cast<EnvironmentData*>(data));
  kept->later_turns.release(env);
  for (napi_ref reference : kept->intrinsics) {
    // Null slots are those keep_intrinsics did not reach.
    if (reference != nullptr) napi_delete_reference(env, reference);
  }
}

}  // namespace

napi::Outcome<napi::Done> keep_environment_data(napi_env env) {
  auto kept = std::make_unique<EnvironmentData>();
  // Set first, so that the finaliser deletes whatever has been made when a later step fails.
  auto set = napi::call(napi_set_instance_data, kKeepFailure, env, kept.get(), delete_data,
                        nullptr);
  if (!set) return std::move(set).error();
  // The environment owns the object from here on; had registration failed, the unique_ptr would
  // have freed it.
  EnvironmentData& data = *kept.release();
  return keep_intrinsics(env, data.intrinsics);
}

napi::Outcome<EnvironmentData*> environment_data(napi_env env) {
  auto data = napi::call(napi_get_instance_data, kGetFailure, env);
  if (!data) return std::move(data).error();
  if (data.value() == nullptr) return BindingError{napi_generic_failure, kGetFailure};
  return static_cast<EnvironmentData*>(data.value());
}

}  // namespace ostrel
