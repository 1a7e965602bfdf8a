/*
 * Turns a status and a message into a JavaScript Error and delivers it as a throw or as a promise
 * rejection; a C++ exception being handled can first be translated into the same BindingError.
 * Both ways of delivery share one builder and end quietly when a Node-API call fails, since they
 * return nothing that could carry a second failure.
 */
#include "binding_error.h"

#include <cstddef>
#include <exception>

namespace ostrel {
namespace {

// Talks to Node-API directly rather than through the checked layer: this is where that
// layer's failures end up, so it must neither allocate nor fail in turn.
napi_status make_error_value(napi_env env, const BindingError& error, napi_value* result) {
  const std::string_view name = binding_error_status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_status status = napi_create_string_utf8(env, name.data(), name.size(), &code);
  if (status != napi_ok) return status;
  // The size is passed along, so a null character inside the message does not cut it short.
  status = napi_create_string_utf8(env, error.message.data(), error.message.size(), &message);
  if (status != napi_ok) return status;
  return napi_create_error(env, code, message, result);
}

}  // namespace

// The views point at string literals, so they stay valid for as long as the library is loaded.
std::string_view binding_error_status_name(napi_status status) {
  switch (status) {
    case napi_ok:
      return "Ok";
    case napi_invalid_arg:
      return "InvalidArg";
    case napi_object_expected:
      return "ObjectExpected";
    case napi_string_expected:
      return "StringExpected";
    case napi_name_expected:
      return "NameExpected";
    case napi_function_expected:
      return "FunctionExpected";
    case napi_number_expected:
      return "NumberExpected";
    case napi_boolean_expected:
      return "BooleanExpected";
    case napi_array_expected:
      return "ArrayExpected";
    case napi_generic_failure:
      return "GenericFailure";
    case napi_pending_exception:
      return "PendingException";
    case napi_cancelled:
      return "Cancelled";
    case napi_escape_called_twice:
      return "EscapeCalledTwice";
    case napi_handle_scope_mismatch:
      return "HandleScopeMismatch";
    case napi_callback_scope_mismatch:
      return "CallbackScopeMismatch";
    case napi_queue_full:
      return "QueueFull";
    case napi_closing:
      return "Closing";
    case napi_bigint_expected:
      return "BigintExpected";
    case napi_date_expected:
      return "DateExpected";
    case napi_arraybuffer_expected:
      return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected:
      return "DetachableArraybufferExpected";
    case napi_would_deadlock:
      return "WouldDeadlock";
    case napi_no_external_buffers_allowed:
      return "NoExternalBuffersAllowed";
    // Joins the values no case names in "Unknown". Without a default label the compiler can warn
    // when an enumerator has no case.
    case napi_cannot_run_js:
      break;
  }
  return "Unknown";
}

BindingError caught_binding_error(const char* fallback) noexcept {
  BindingError error{napi_generic_failure, {}};
  // The outer try covers the handlers themselves: copying the text may throw std::bad_alloc, and
  // an exception that left this noexcept function would end the process.
  try {
    try {
      // Rethrows the current exception to find out its type. With none being handled this would
      // call std::terminate, hence the rule to call it only inside a catch block.
      throw;
    } catch (const std::exception& exception) {
      error.message = exception.what();
    } catch (...) {
      error.message = fallback;
    }
  } catch (...) {
    // Clearing needs no memory, so the error still goes back with its status.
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
  // The same value is thrown again, not a copy, so a JavaScript catch block sees the very object
  // that was raised, with its own stack.
  if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
}

// The promise is rejected with the same kind of Error that throw_binding_error makes, `code`
// included, so JavaScript can handle both alike.
void reject_with_binding_error(napi_env env, napi_deferred deferred,
                               const BindingError& error) noexcept {
  napi_value value = nullptr;
  if (make_error_value(env, error, &value) == napi_ok) napi_reject_deferred(env, deferred, value);
}

}  // namespace ostrel
