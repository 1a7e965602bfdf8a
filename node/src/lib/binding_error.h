#pragma once

// A failure of the module's own Node-API layer, and the two ways it reaches JavaScript:
// thrown from the call that is running, or as the rejection of a call's promise.

#include <node_api.h>

#include <string>
#include <string_view>

namespace ostrel {

struct BindingError {
  napi_status status;   // of the failing call; never napi_ok
  std::string message;  // may be empty
};

// The name JavaScript sees as the Error's `code` ("InvalidArg" ... "NoExternalBuffersAllowed");
// "Unknown" for any status outside 1 to 22. Never throws.
std::string_view binding_error_status_name(napi_status status);

// The BindingError (GenericFailure) for the C++ exception being handled; call it only inside a
// catch block. Its message is the exception's text, or `fallback` for a non-standard exception.
// Never throws: without memory for the text the message stays empty.
BindingError caught_binding_error(const char* fallback) noexcept;

// Throws `error` into `env`. An exception that is already pending wins and `error` is dropped.
// JavaScript thread only. Never throws.
void throw_binding_error(napi_env env, const BindingError& error) noexcept;

// Rejects `deferred` (which is used up) with the Error of `error`. JavaScript thread only.
// Never throws.
void reject_with_binding_error(napi_env env, napi_deferred deferred,
                               const BindingError& error) noexcept;

}  // namespace ostrel
