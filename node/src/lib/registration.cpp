// Registration of the module in each Node.js environment (the main thread and every
// worker that loads it). What belongs to one environment lives here: its function object
// and its cleanup hook. What the environments share is in git_runtime.h.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "binding_error.h"
#include "git_runtime.h"
#include "environment_data.h"
#include "napi_call.h"
#include "read_worktree_state.h"

namespace ostrel {
namespace {

struct ExportEntry {
  const char* name;  // in the exports object itself: the module has no namespaces
  napi::Outcome<napi_value> (*create)(napi_env env);
};

napi::Outcome<napi_value> create_read_worktree_state(napi_env env) {
  return napi::call(napi_create_function, "Failed to register function `read_worktree_state`", env,
                    "readWorktreeState", std::size_t{17}, read_worktree_state, nullptr);
}

constexpr std::array<ExportEntry, 1> kExportTable = {
    ExportEntry{"readWorktreeState", create_read_worktree_state},
};

void on_environment_teardown(void*) {
  leave_git_runtime();
}

// Each failing step is thrown and the rest still run; the first exception stays pending.
void register_module(napi_env env, napi_value exports) {
  EnvironmentRegistration registration;

  for (const ExportEntry& entry : kExportTable) {
    auto function = entry.create(env);
    if (!function) {
      throw_binding_error(env, function.error());
      continue;
    }
    auto set = napi::call(
        napi_set_named_property,
        [&] { return std::string("Failed to register export `") + entry.name + "`"; }, env,
        exports, entry.name, function.value());
    if (!set) throw_binding_error(env, set.error());
  }

  auto kept = keep_environment_data(env);
  if (!kept) throw_binding_error(env, kept.error());

  if (const std::error_code failure = start_git_runtime()) {
    throw_binding_error(env,
                        BindingError{napi_generic_failure,
                                     "Create Ostrel Git runtime failed: " + failure.message()});
  }

  // Node.js refuses the same (hook, argument) pair twice, so every registration gets its own.
  auto* argument = reinterpret_cast<void*>(next_registration_number());
  auto hook = napi::call(napi_add_env_cleanup_hook, "Failed to add env cleanup hook", env,
                         on_environment_teardown, argument);
  if (!hook) {
    throw_binding_error(env, hook.error());
    // Without the hook this environment would never be counted out.
    leave_git_runtime();
  }
}

}  // namespace
}  // namespace ostrel

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  try {
    ostrel::register_module(env, exports);
  } catch (...) {
    ostrel::throw_binding_error(env,
                                ostrel::caught_binding_error("Registration failed abnormally"));
  }
  return exports;
}
