#pragma once

// Checked Node-API calls. `call` makes one call and gives the value of its out-parameter (or
// Done for a call that gives nothing back), or the BindingError of the call's status with the
// message its caller names for that step. A message is a text, or a callable that makes one,
// so that a message naming a key is only built when the call fails. Unless noted, call on the
// environment's JavaScript thread; nothing here throws but allocation failure.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "binding_error.h"

namespace ostrel::napi {

template <typename T>
using Outcome = Result<T, BindingError>;

// The value of a call that gives nothing back.
struct Done {};

struct Promise {
  napi_deferred deferred;
  napi_value promise;
};

namespace detail {

template <typename Message>
BindingError failure(napi_status status, Message&& message) {
  if constexpr (std::is_invocable_v<Message>) {
    return BindingError{status, std::forward<Message>(message)()};
  } else {
    return BindingError{status, std::string(std::forward<Message>(message))};
  }
}

}  // namespace detail

// `function(arguments...)`, or `function(arguments..., &value)` when the function takes one
// parameter more than is given: then the value it writes there.
template <typename... Parameters, typename Message, typename... Arguments>
auto call(napi_status (*function)(Parameters...), Message&& message, Arguments&&... arguments) {
  constexpr std::size_t kGiven = sizeof...(Arguments);
  static_assert(kGiven == sizeof...(Parameters) || kGiven + 1 == sizeof...(Parameters));
  if constexpr (kGiven == sizeof...(Parameters)) {
    const napi_status status = function(std::forward<Arguments>(arguments)...);
    if (status != napi_ok) return Outcome<Done>(detail::failure(status, message));
    return Outcome<Done>(Done{});
  } else {
    using Out = std::tuple_element_t<kGiven, std::tuple<Parameters...>>;
    std::remove_pointer_t<Out> value{};
    // A status first: `value` is read only after the call has written it.
    const napi_status status = function(std::forward<Arguments>(arguments)..., &value);
    if (status != napi_ok) return Outcome<decltype(value)>(detail::failure(status, message));
    return Outcome<decltype(value)>(std::move(value));
  }
}

// The first N arguments; missing ones read as undefined, extra ones are dropped.
template <std::size_t N, typename Message>
Outcome<std::array<napi_value, N>> get_cb_info(napi_env env, napi_callback_info info,
                                               Message&& message) {
  std::array<napi_value, N> arguments{};
  std::size_t count = N;
  const napi_status status =
      napi_get_cb_info(env, info, &count, arguments.data(), nullptr, nullptr);
  if (status != napi_ok) return detail::failure(status, message);
  return arguments;
}

// The UTF-8 bytes of a string value, NUL characters included; napi_string_expected for any
// other value.
template <typename Message>
Outcome<std::string> get_value_string_utf8(napi_env env, napi_value value, Message&& message) {
  // Most texts (environment names and values) are short: one call into a stack buffer is
  // enough unless the copy may have been cut, which the host does only at a whole character,
  // so at most 3 bytes short of the buffer's end.
  char buffer[512];
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
  if (status != napi_ok) return detail::failure(status, message);
  if (length + 4 < sizeof buffer) return std::string(buffer, length);
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return detail::failure(status, message);
  std::string text(length + 1, '\0');
  status = napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
  if (status != napi_ok) return detail::failure(status, message);
  text.resize(length);
  return text;
}

template <typename Message>
Outcome<Promise> create_promise(napi_env env, Message&& message) {
  Promise promise{nullptr, nullptr};
  const napi_status status = napi_create_promise(env, &promise.deferred, &promise.promise);
  if (status != napi_ok) return detail::failure(status, message);
  return promise;
}

// A writable, enumerable and configurable data property.
inline napi_property_descriptor data_property(const char* name, napi_value value) {
  return napi_property_descriptor{
      name,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      value,
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
      nullptr,
  };
}

}  // namespace ostrel::napi
