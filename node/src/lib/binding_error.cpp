#include "binding_error.h"

#include <array>
#include <cstddef>
#include <exception>

namespace ostrel {
namespace {

// In the order of napi_status.
constexpr std::array<std::string_view, 23> status_names = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// Talks to Node-API directly rather than through the checked layer: this is where that
// layer's failures end up, so it must neither allocate nor fail in turn.
napi_status make_error_value(napi_env env, const BindingError& error, napi_value* result) {
  const std::string_view name = binding_error_status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_status status = napi_create_string_utf8(env, name.data(), name.size(), &code);
  if (status != napi_ok) return status;
  status = napi_create_string_utf8(env, error.message.data(), error.message.size(), &message);
  if (status != napi_ok) return status;
  return napi_create_error(env, code, message, result);
}

}  // namespace

std::string_view binding_error_status_name(napi_status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < status_names.size() ? status_names[index] : std::string_view("Unknown");
}

BindingError caught_binding_error(const char* fallback) noexcept {
  BindingError error{napi_generic_failure, {}};
  try {
    try {
      throw;
    } catch (const std::exception& exception) {
      error.message = exception.what();
    } catch (...) {
      error.message = fallback;
    }
  } catch (...) {
    error.message.clear();
  }
  return error;
}

void throw_binding_error(napi_env env, const BindingError& error) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) return;
  if (!pending) {
    napi_value value = nullptr;
    if (make_error_value(env, error, &value) == napi_ok) napi_throw(env, value);
    return;
  }
  // The pending exception is what JavaScript sees. A PendingException failure already
  // left it in place; any other status takes it and throws it again.
  if (error.status == napi_pending_exception) return;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
}

void reject_with_binding_error(napi_env env, napi_deferred deferred,
                               const BindingError& error) noexcept {
  napi_value value = nullptr;
  if (make_error_value(env, error, &value) == napi_ok) napi_reject_deferred(env, deferred, value);
}

}  // namespace ostrel
