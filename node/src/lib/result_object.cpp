#include "result_object.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel {
namespace {

constexpr const char* kStringFailure = "Failed to create a JavaScript string from a text";

// An absent text is a missing key, never null or undefined.
napi::Outcome<napi::Done> set_text_if_present(napi_env env, napi_value object, const char* name,
                                              const std::optional<std::string>& text) {
  if (!text) return napi::Done{};
  auto value = napi::create_string_utf8(env, *text, kStringFailure);
  if (!value) return std::move(value).error();
  return napi::set_named_property(env, object, name, value.value(), "Failed to set property");
}

napi::Outcome<napi_value> build_state(napi_env env, WorktreeState state) {
  auto dirty_count = napi::create_uint32(env, state.dirty_count,
                                         "Failed to create a JavaScript number from a u32");
  if (!dirty_count) return std::move(dirty_count).error();
  auto fingerprint = napi::create_string_utf8(env, state.status_fingerprint, kStringFailure);
  if (!fingerprint) return std::move(fingerprint).error();

  auto paths =
      napi::create_array_with_length(env, state.paths.size(), "Failed to create napi Array");
  if (!paths) return std::move(paths).error();
  for (std::uint32_t index = 0; index < state.paths.size(); ++index) {
    auto path = napi::create_string_utf8(env, state.paths[index], kStringFailure);
    if (!path) return std::move(path).error();
    auto stored = napi::set_element(env, paths.value(), index, path.value(), [index] {
      return "Failed to set element with index `" + std::to_string(index) + "`";
    });
    if (!stored) return std::move(stored).error();
  }

  auto object = napi::create_object(env, "Failed to create object");
  if (!object) return std::move(object).error();
  const std::array properties = {
      napi::data_property("dirtyCount", dirty_count.value()),
      napi::data_property("statusFingerprint", fingerprint.value()),
      napi::data_property("paths", paths.value()),
  };
  auto defined =
      napi::define_properties(env, object.value(), properties, "Failed to define properties");
  if (!defined) return std::move(defined).error();

  auto head = set_text_if_present(env, object.value(), "head", state.head);
  if (!head) return std::move(head).error();
  auto branch = set_text_if_present(env, object.value(), "branch", state.branch);
  if (!branch) return std::move(branch).error();
  return object.value();
}

napi::Outcome<napi_value> build_error(napi_env env, WorktreeErrorView error) {
  auto kind = napi::create_string_utf8(env, error.kind, kStringFailure);
  if (!kind) return std::move(kind).error();
  auto message = napi::create_string_utf8(env, error.message, kStringFailure);
  if (!message) return std::move(message).error();
  auto stderr_text = napi::create_string_utf8(env, error.stderr_text, kStringFailure);
  if (!stderr_text) return std::move(stderr_text).error();

  auto object = napi::create_object(env, "Failed to create object");
  if (!object) return std::move(object).error();
  const std::array properties = {
      napi::data_property("kind", kind.value()),
      napi::data_property("message", message.value()),
      napi::data_property("stderr", stderr_text.value()),
  };
  auto defined =
      napi::define_properties(env, object.value(), properties, "Failed to define properties");
  if (!defined) return std::move(defined).error();

  if (error.exit_code) {
    auto exit_code = napi::create_int32(env, *error.exit_code,
                                        "Failed to create a JavaScript number from an i32");
    if (!exit_code) return std::move(exit_code).error();
    auto set = napi::set_named_property(env, object.value(), "exitCode", exit_code.value(),
                                        "Failed to set property");
    if (!set) return std::move(set).error();
  }
  return object.value();
}

}  // namespace

WorktreeStateResult form_worktree_state_result(WorktreeOutcome outcome) {
  WorktreeStateResult record;
  if (outcome.ok()) {
    record.state = std::move(outcome).value();
    return record;
  }
  WorktreeError error = std::move(outcome).error();
  record.error = WorktreeErrorView{worktree_error_kind_name(error.kind), std::move(error.message),
                                   std::move(error.stderr_text), error.exit_code};
  return record;
}

napi::Outcome<napi_value> build_worktree_state_result(napi_env env, WorktreeStateResult record) {
  auto result = napi::create_object(env, "Failed to create object");
  if (!result) return std::move(result).error();
  if (record.state) {
    auto state = build_state(env, std::move(*record.state));
    if (!state) return std::move(state).error();
    auto set = napi::set_named_property(env, result.value(), "state", state.value(),
                                        "Failed to set property");
    if (!set) return std::move(set).error();
  }
  if (record.error) {
    auto error = build_error(env, std::move(*record.error));
    if (!error) return std::move(error).error();
    auto set = napi::set_named_property(env, result.value(), "error", error.value(),
                                        "Failed to set property");
    if (!set) return std::move(set).error();
  }
  return result.value();
}

}  // namespace ostrel
